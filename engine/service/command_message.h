#pragma once
// The messages that carry queued engine commands to the engine thread: a
// sequence of items in the system's own encoding, the first an int32
// message id, the rest the command's arguments in a fixed order. The
// decoder hands each message to the handler of its id.

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "utility/buffer.h"
#include "utility/byte_stream.h"

namespace VH {

enum CommandId : int32_t {
    kCmdQuit = 0,
    kCmdReloadMedia = 1,
    kCmdScan = 2,           // int32 media id, int32 kind (1 quick, 2 deleted, 3 thorough)
    kCmdLoadTreeInfo = 3,   // int64 scan root key
    kCmdRecoverMarked = 4,  // int64 scan root key, string destination
    kCmdRecoverNode = 5,    // int64 node key, string destination, uint8 isPreview
    kCmdPreviewNode = 6,    // int64 node key
    kCmdClone = 7,          // int32 source, int32 target, int32 option, int8 flag
    kCmdCloneToFile = 8,    // int32 source, string path, int32 option, int8 flag
    kCmdFormat = 10,        // int32 media id, uint8 scheme flag, uint32 fs, string label, uint8 secure
    kCmdTest = 11,          // int32 media id
    kCmdBootMedium = 12,    // int32 media id, string image path
    kCmdSearch = 13,        // int64 scan root key, string name
};

// Item type codes of encodeCommand's lists.
enum CommandItem : int {
    kItemUInt8 = 1,
    kItemUInt32 = 3,
    kItemInt8 = 5,
    kItemInt32 = 7,
    kItemInt64 = 8,
    kItemString = 11,  // const char*; null writes the empty text
};

// The handlers of the queued commands, one per message id. Missing items
// arrive as their defaults (-1 for media ids, kinds and scan keys, 0 for
// node keys, flags and file systems, option 3, null for texts). Texts stay
// valid until the handler returns; a uint8 flag is true only when it was 1.
class CommandHandler {
public:
    virtual void asyncReloadMedia() = 0;
    virtual void asyncScan(int32_t mediaId, int32_t kind) = 0;
    virtual void asyncLoadTreeInfo(int64_t scanKey) = 0;
    virtual void asyncRecoverMarked(int64_t scanKey, const char* destination) = 0;
    virtual void asyncRecoverNode(int64_t nodeKey, const char* destination, bool isPreview) = 0;
    virtual void asyncPreviewNode(int64_t nodeKey) = 0;
    virtual void asyncClone(int32_t source, int32_t target, int32_t option, int8_t flag) = 0;
    virtual void asyncCloneToFile(int32_t source, const char* path, int32_t option, int8_t flag) = 0;
    virtual void asyncFormat(int32_t mediaId, bool schemeFlag, uint32_t fileSystem, const char* label,
                             bool secure) = 0;
    virtual void asyncTest(int32_t mediaId) = 0;
    virtual void asyncCreateMacKeelstart(int32_t mediaId, const char* imagePath) = 0;
    virtual void asyncSearchByName(int64_t scanKey, const char* name) = 0;

protected:
    ~CommandHandler() = default;
};

// Encodes (id, then (item code, value) pairs ending with code 0): int32
// values as int32_t, int64 as int64_t, uint32 as uint32_t, uint8 and int8 as
// int. An item the encoder refuses is logged; the message keeps what was
// written before it, so its handler sees defaults for the rest.
orvane::Buffer encodeCommand(int32_t id, ...);
orvane::Buffer encodeCommandV(int32_t id, va_list items);
// The same into a stream open for writing.
void encodeCommandTo(const std::shared_ptr<orvane::ByteStream>& stream, int32_t id, ...);

// Reads one message and calls its handler. False only for message 0, after
// which the engine thread ends. A message whose id cannot be read is
// dropped; an unknown id is logged and dropped.
bool dispatchCommand(orvane::Buffer& message, CommandHandler& handler);

}  // namespace VH
