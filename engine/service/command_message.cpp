#include "engine/service/command_message.h"

#include <cstdarg>

#include "engine/runtime/engine_log.h"
#include "utility/msgpack.h"

namespace OV = orvane;

namespace VH {

namespace {

void encode_v(const std::shared_ptr<OV::ByteStream>& stream, int32_t id, va_list items)
{
    OV::MsgPack pack(stream);
    if (!pack.add(OV::MsgPack::kInt32, id, 0) || !pack.addv(va_arg(items, int), items))
        log_error("%s: Didn't add to msgpack", "doAsyncCommand");
}

}  // namespace

OV::Buffer encodeCommand(int32_t id, ...)
{
    va_list items;
    va_start(items, id);
    OV::Buffer buffer = encodeCommandV(id, items);
    va_end(items);
    return buffer;
}

OV::Buffer encodeCommandV(int32_t id, va_list items)
{
    OV::Buffer buffer;
    va_list copy;
    va_copy(copy, items);
    encode_v(std::make_shared<OV::ByteStreamBuffer>(&buffer, OV::ByteStream::Append), id, copy);
    va_end(copy);
    return buffer;
}

void encodeCommandTo(const std::shared_ptr<OV::ByteStream>& stream, int32_t id, ...)
{
    va_list items;
    va_start(items, id);
    encode_v(stream, id, items);
    va_end(items);
}

bool dispatchCommand(OV::Buffer& message, CommandHandler& handler)
{
    // The reader owns the texts it hands out: it lives until the handler
    // has returned.
    OV::MsgPack in(std::make_shared<OV::ByteStreamBuffer>(&message, OV::ByteStream::Read));
    int32_t id = 0;
    if (!in.getInt32(&id))
        return true;

    // Each read stops at the first item that is missing or of another type,
    // leaving the defaults of the rest in place.
    int32_t media = -1, second = -1, option = 3;
    int64_t key = -1;
    int8_t flag = 0;
    uint8_t byte1 = 0, byte2 = 0;
    uint32_t fileSystem = 0;
    const char* text = nullptr;
    using P = OV::MsgPack;
    switch (id) {
    case kCmdQuit:
        return false;
    case kCmdReloadMedia:
        handler.asyncReloadMedia();
        break;
    case kCmdScan:
        in.get(P::kInt32, &media, P::kInt32, &second, 0);
        handler.asyncScan(media, second);
        break;
    case kCmdLoadTreeInfo:
        in.get(P::kInt64, &key, 0);
        handler.asyncLoadTreeInfo(key);
        break;
    case kCmdRecoverMarked:
        in.get(P::kInt64, &key, P::kString, &text, 0);
        handler.asyncRecoverMarked(key, text);
        break;
    case kCmdRecoverNode:
        key = 0;
        in.get(P::kInt64, &key, P::kString, &text, P::kMessageId, &byte1, 0);
        handler.asyncRecoverNode(key, text, byte1 == 1);
        break;
    case kCmdPreviewNode:
        key = 0;
        in.get(P::kInt64, &key, 0);
        handler.asyncPreviewNode(key);
        break;
    case kCmdClone:
        in.get(P::kInt32, &media, P::kInt32, &second, P::kInt32, &option, P::kInt8, &flag, 0);
        handler.asyncClone(media, second, option, flag);
        break;
    case kCmdCloneToFile:
        in.get(P::kInt32, &media, P::kString, &text, P::kInt32, &option, P::kInt8, &flag, 0);
        handler.asyncCloneToFile(media, text, option, flag);
        break;
    case kCmdFormat:
        in.get(P::kInt32, &media, P::kMessageId, &byte1, P::kUInt32, &fileSystem, P::kString, &text, P::kMessageId,
               &byte2, 0);
        handler.asyncFormat(media, byte1 == 1, fileSystem, text, byte2 == 1);
        break;
    case kCmdTest:
        in.get(P::kInt32, &media, 0);
        handler.asyncTest(media);
        break;
    case kCmdBootMedium:
        in.get(P::kInt32, &media, P::kString, &text, 0);
        handler.asyncCreateMacKeelstart(media, text);
        break;
    case kCmdSearch:
        in.get(P::kInt64, &key, P::kString, &text, 0);
        handler.asyncSearchByName(key, text);
        break;
    default:
        log_info("%s: Unknown msgID %d", "asyncThread", id);
        break;
    }
    return true;
}

}  // namespace VH
