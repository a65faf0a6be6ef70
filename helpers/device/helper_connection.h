#pragma once
// One accepted client of the device helper and the protocol it is served
// with: requests in, replies out, one after another, until the client ends
// the connection or goes away.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/msgpack.h"
#include "utility/socket.h"

namespace orvane::helper {

struct HelperServer;

// Error value of a request whose items are missing or malformed.
constexpr int32_t kHelperErrBadValues = 9001;
// The largest read a client may ask for: its reply must still fit a frame.
constexpr int32_t kMaxReadSize = static_cast<int32_t>(Socket::kMaxMessageSize - 64);
// The most output of a task kept for its reply, for the same reason.
constexpr size_t kMaxTaskOutput = Socket::kMaxMessageSize - 64;

class PrivilegedHelperConnection {
public:
    explicit PrivilegedHelperConnection(HelperServer* server);
    PrivilegedHelperConnection(const PrivilegedHelperConnection&) = delete;
    PrivilegedHelperConnection& operator=(const PrivilegedHelperConnection&) = delete;

    // Serves the connection until it ends.
    void process();

    Socket socket;

private:
    bool replyInt32(int32_t value, int32_t error);
    bool replyInt64(int64_t value, int32_t error);
    bool reply();
    void resetWriter();
    bool replyOutput(const char* data, size_t length);
    bool outputAcknowledged(const char* data, size_t length);

    void do_block_size();
    void do_block_count();
    // Opens the request's device path with the user's rights (or as a
    // block device), asks it one question and closes it. False when the
    // request has no path; else *value is the answer or -1 and *err the
    // errno of the step that failed (0 on success).
    bool queryDevicePath(const char* fn, int64_t (*query)(int fd), int64_t* value, int* err);
    void do_fd_block_size();
    void do_fd_block_count();
    void do_fd_size();
    void do_fd_open();
    void do_fd_seek();
    void do_fd_close();
    void do_fd_pread();
    void do_fd_pwrite();
    void do_run_task();
    void do_run_task_callback();
    void stop();
    bool readTask(const char* fn, std::string* program, std::vector<std::string>* arguments);
    void passDescriptor(int fd);

    HelperServer* server_;
    Buffer writeBuffer_;
    std::shared_ptr<ByteStream> writerStream_;
    MsgPack writer_;
    std::vector<uint8_t> readBuffer_;
    int32_t readRequested_ = 0;

    Buffer readerBuffer_;
    std::shared_ptr<ByteStream> readerStream_;
    MsgPack reader_;
    std::vector<uint8_t> writeData_;
    size_t writeLength_ = 0;

    // The acknowledgements of a running task's output.
    Buffer ackBuffer_;
    std::shared_ptr<ByteStream> ackStream_;
    MsgPack ack_;
};

// fd_block_size and fd_block_count: -1 with the ioctl's errno, else the
// value with errno 0.
int32_t fd_block_size(int fd);
int64_t fd_block_count(int fd);

}  // namespace orvane::helper
