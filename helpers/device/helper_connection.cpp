/*
 * Answers a client's requests over one socket: process() receives a message, takes its id and
 * hands the remaining items to a handler, which parses them through reader_ and sends its reply
 * through writer_. Both sit on streams over buffers that belong to the connection and are reused
 * for the next message, so one request is finished before another is read. Paths are opened
 * through open_for_user. Descriptors kept from earlier requests are named by number and borrowed
 * for the length of one handler. A task run with a callback also exchanges output and
 * acknowledgement messages over the same socket before its final reply.
 */
#include "helpers/device/helper_connection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers/device/helper_identity.h"
#include "helpers/device/helper_server.h"
#include "helpers/device/kept_descriptors.h"
#include "helpers/device/user_task.h"
#include "os/block_device.h"
#include "utility/console_log.h"
#include "utility/fs.h"
#include "utility/io.h"
#include "utility/privhelper_protocol.h"

namespace orvane::helper {

namespace {

// Compared with the low four bits of a tag byte in do_fd_pwrite, which ignores the high four: 0x0C
// and 0x1C both match.
constexpr uint8_t kDataTag = 12;

// Returns a copy, because buf is gone once the function ends. Callers pass a saved error number,
// since errno may change while the message is built and logged.
std::string errtext(int err)
{
    char buf[256];
    ov_strerror_r(err, buf, sizeof buf);
    return buf;
}

// Closes a borrowed duplicate without disturbing errno.
struct Borrowed {
    // Negative when borrowing failed, and then nothing is closed. The struct must not be copied,
    // as both copies would close the same number.
    int fd;
    ~Borrowed()
    {
        if (fd >= 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
};

}  // namespace

// The handlers read errno right after this returns, so it has to hold the ioctl's error on failure
// even though logging came in between.
int32_t fd_block_size(int fd)
{
    int v = os::device_block_size(fd);
    if (v < 0) {
        int err = errno;
        log::print(1, "%s: Can't ioctl: %s (%d)", "fd_block_size", errtext(err), err);
        errno = err;
        return -1;
    }
    // Clears what an earlier call left behind, so a caller that looks at errno after a success
    // finds 0.
    errno = 0;
    return v;
}

// Keeps the same errno contract as fd_block_size, but in 64 bits, since a block count can exceed
// what an int32_t holds.
int64_t fd_block_count(int fd)
{
    int64_t v = os::device_block_count(fd);
    if (v < 0) {
        int err = errno;
        log::print(1, "%s: Can't ioctl: %s (%d)", "fd_block_count", errtext(err), err);
        errno = err;
        return -1;
    }
    errno = 0;
    return v;
}

// The streams hold pointers to this object's own buffers, which is why the class can't be copied.
// Members are initialised in the order the class declares them, so a buffer must stay declared
// before its stream, and the stream before the MsgPack using it.
PrivilegedHelperConnection::PrivilegedHelperConnection(HelperServer* server)
    : server_(server),
      writerStream_(std::make_shared<ByteStreamBuffer>(&writeBuffer_, ByteStream::Write)),
      writer_(writerStream_),
      readerStream_(std::make_shared<ByteStreamBuffer>(&readerBuffer_, ByteStream::ReadWrite)),
      reader_(readerStream_),
      ackStream_(std::make_shared<ByteStreamBuffer>(&ackBuffer_, ByteStream::ReadWrite)),
      ack_(ackStream_)
{
}

// Has to run before a reply is built. It rewinds the stream and empties the buffer together, so
// the new message starts at byte 0 and carries nothing of the previous one.
void PrivilegedHelperConnection::resetWriter()
{
    writerStream_->seek(0);
    writeBuffer_.clear();
}

// Sends what writer_ has put in writeBuffer_. Most handlers ignore the result: if the client is
// gone, the next failing receive in process() ends the loop.
bool PrivilegedHelperConnection::reply()
{
    if (!socket.sendMessage(writeBuffer_, nullptr)) {
        log::print(1, "%s: Can't send reply status: %s", "reply", errtext(socket.lastError()));
        return false;
    }
    return true;
}

// A reply is the id MSG_REPLY, the value and an error number, with 0 meaning success. The trailing
// 0 in the call ends the list of type and value pairs. False means the reply was not built or not
// sent.
bool PrivilegedHelperConnection::replyInt32(int32_t value, int32_t error)
{
    resetWriter();
    if (!writer_.add(MsgPack::kMessageId, MSG_REPLY, MsgPack::kInt32, value, MsgPack::kInt32, error, 0))
        return false;
    return reply();
}

// Same layout as replyInt32 with a 64-bit value, for sizes, counts, offsets and transferred
// lengths. A handler must use the same width on its error paths as on success, or the client would
// meet an item of another type.
bool PrivilegedHelperConnection::replyInt64(int64_t value, int32_t error)
{
    resetWriter();
    if (!writer_.add(MsgPack::kMessageId, MSG_REPLY, MsgPack::kInt64, value, MsgPack::kInt32, error, 0))
        return false;
    return reply();
}

// Id 0 doubles as the mark of failure: a failed receive, a malformed start and a message that
// really carries id 0 all leave id at 0 and end the loop.
void PrivilegedHelperConnection::process()
{
    log::print(3, "%s: Starting connection %p", "process", static_cast<const void*>(this));
    bool go = true;
    while (go) {
        readerStream_->seek(0);
        readerBuffer_.clear();
        uint8_t id = 0;
        if (!socket.receiveMessage(readerBuffer_, nullptr)) {
            log::print(1, "%s: Failed to receive message: %d\n", "ovprivhelper_receive_message", socket.lastError());
        } else {
            // The message was put into the buffer directly, not through the stream, so the stream
            // has to learn the new length before it is read.
            readerStream_->refreshLength();
            uint8_t item[2] = {0, 0};
            // The id takes two bytes, a 0x01 marker and the value: 01 07 gives id 7. The stream
            // then stands behind them, where the handler's first item begins.
            if (readerStream_->read(item, 2) != 2 || item[0] != 0x01)
                log::print(1, "%s: No message id found\n", "ovprivhelper_receive_message");
            else
                id = item[1];
        }
        if (id == 0) {
            log::print(1, "%s: Received invalid message id: %u", "process", unsigned{id});
            break;
        }
        switch (id) {
        case MSG_HELLO:
            // The one request whose reply decides whether the loop goes on: a greeting that can't
            // be answered ends the connection.
            go = replyInt32(0, 0);
            break;
        case MSG_SHUTDOWN:
            // The reply goes out before the loop ends, so the client gets its confirmation while
            // the connection is still being served.
            replyInt32(0, 0);
            go = false;
            break;
        case MSG_BLOCK_SIZE:
            do_block_size();
            break;
        case MSG_BLOCK_COUNT:
            do_block_count();
            break;
        case MSG_FD_BLOCK_SIZE:
            do_fd_block_size();
            break;
        case MSG_FD_BLOCK_COUNT:
            do_fd_block_count();
            break;
        case MSG_FD_SIZE:
            do_fd_size();
            break;
        case MSG_FD_OPEN:
            do_fd_open();
            break;
        case MSG_FD_SEEK:
            do_fd_seek();
            break;
        case MSG_FD_CLOSE:
            do_fd_close();
            break;
        case MSG_FD_READ:
            do_fd_pread();
            break;
        case MSG_FD_WRITE:
            do_fd_pwrite();
            break;
        case MSG_RUN_TASK:
            do_run_task();
            break;
        case MSG_RUN_TASK_CALLBACK:
            do_run_task_callback();
            break;
        case MSG_STOP:
            stop();
            break;
        default:
            // An unknown id is logged without a reply, and the loop goes on to the next message.
            log::print(1, "%s: Unknown message id: %u", "process", unsigned{id});
            break;
        }
    }
    log::print(3, "%s: Stopped connection %p", "process", static_cast<const void*>(this));
}

// ---- device paths ------------------------------------------------------------

bool PrivilegedHelperConnection::queryDevicePath(const char* fn, int64_t (*query)(int fd), int64_t* value, int* err)
{
    const char* path = nullptr;
    if (!reader_.getString(&path)) {
        log::print(1, "%s: Can't get values", fn);
        return false;
    }
    *value = -1;
    int fd = open_for_user(path, O_RDONLY);
    if (fd < 0) {
        *err = errno;
        log::print(1, "%s: Can't open: %s (%d)", fn, errtext(*err), *err);
        return true;
    }
    *value = query(fd);
    *err = *value < 0 ? errno : 0;
    // A failed close is reported only if the query succeeded, so it never hides the earlier error.
    // The value stays as measured: a block size of 512 can be sent along with a close error.
    if (::close(fd) != 0) {
        int closeErr = errno;
        log::print(1, "%s: Can't close: %s (%d)", fn, errtext(closeErr), closeErr);
        if (*err == 0)
            *err = closeErr;
    }
    return true;
}

void PrivilegedHelperConnection::do_block_size()
{
    int64_t size = -1;
    int err = 0;
    // The lambda captures nothing and so converts to the plain function pointer. It widens the
    // 32-bit result, and -1 stays -1.
    if (!queryDevicePath("do_block_size", [](int fd) -> int64_t { return fd_block_size(fd); }, &size, &err)) {
        replyInt32(-1, kHelperErrBadValues);
        return;
    }
    // Loses nothing, as the value came from the int32_t that fd_block_size returns.
    replyInt32(static_cast<int32_t>(size), err);
}

void PrivilegedHelperConnection::do_block_count()
{
    int64_t count = -1;
    int err = 0;
    if (!queryDevicePath("do_block_count", [](int fd) -> int64_t { return fd_block_count(fd); }, &count, &err)) {
        replyInt64(-1, kHelperErrBadValues);
        return;
    }
    replyInt64(count, err);
}

// ---- kept descriptors --------------------------------------------------------

void PrivilegedHelperConnection::do_fd_block_size()
{
    int32_t fd = -1;
    if (!reader_.getInt32(&fd)) {
        log::print(1, "%s: Can't get values", "do_fd_block_size");
        replyInt32(-1, kHelperErrBadValues);
        return;
    }
    // The borrowed descriptor is closed on whichever return follows, after the reply has been
    // sent. The number the client knows stays open.
    Borrowed b{borrow_descriptor(fd)};
    if (b.fd < 0) {
        replyInt32(-1, errno);
        return;
    }
    int32_t v = fd_block_size(b.fd);
    replyInt32(v, v < 0 ? errno : 0);
}

void PrivilegedHelperConnection::do_fd_block_count()
{
    int32_t fd = -1;
    if (!reader_.getInt32(&fd)) {
        log::print(1, "%s: Can't get values", "do_fd_block_count");
        replyInt64(-1, kHelperErrBadValues);
        return;
    }
    Borrowed b{borrow_descriptor(fd)};
    if (b.fd < 0) {
        replyInt64(-1, errno);
        return;
    }
    int64_t v = fd_block_count(b.fd);
    replyInt64(v, v < 0 ? errno : 0);
}

void PrivilegedHelperConnection::do_fd_size()
{
    static const char* fn = "fd_size";
    int32_t fd = -1;
    if (!reader_.getInt32(&fd)) {
        log::print(1, "%s: Can't get values", "do_fd_size");
        replyInt64(-1, kHelperErrBadValues);
        return;
    }
    Borrowed b{borrow_descriptor(fd)};
    if (b.fd < 0) {
        replyInt64(-1, errno);
        return;
    }
    struct stat st {};
    if (::fstat(b.fd, &st) != 0) {
        int err = errno;
        log::print(1, "%s: Can't get size for %d: %s (%d)", fn, fd, errtext(err), err);
        replyInt64(-1, err);
        return;
    }
    int64_t size = st.st_size;
    // Devices (and, by the same bits, folders and sockets) are measured by
    // their blocks.
    if (st.st_mode & 0x6000) {
        // errno is copied after each query, because a successful fd_block_size or fd_block_count
        // sets it to 0. The count is asked for only if the block size was read.
        int32_t blockSize = fd_block_size(b.fd);
        int err = blockSize < 0 ? errno : 0;
        int64_t count = err == 0 ? fd_block_count(b.fd) : -1;
        if (err == 0 && count < 0)
            err = errno;
        if (err != 0) {
            log::print(1, "%s: Can't get block size and count for %d", fn, fd);
            replyInt64(-1, err);
            return;
        }
        // Widened before multiplying, so the product is computed in 64 bits: 512 * 8388608 is
        // 4294967296, too much for an int32_t.
        size = static_cast<int64_t>(blockSize) * count;
    }
    replyInt64(size, 0);
}

// Takes ownership of fd and closes it whether or not sending worked; the receiver gets a
// descriptor of its own. The number was already sent as the reply, so a failure here can only be
// logged.
void PrivilegedHelperConnection::passDescriptor(int fd)
{
    if (!socket.sendFileDescriptor(fd)) {
        int err = socket.lastError();
        log::print(1, "%s: Can't send file descriptor: %s (%d)", "do_fd_open", errtext(err), err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        log::print(1, "Can't close file descriptor: %s (%d)", errtext(err), err);
    }
}

void PrivilegedHelperConnection::do_fd_open()
{
    static const char* fn = "do_fd_open";
    const char* path = nullptr;
    int32_t flags = 0;
    uint16_t mode = 0;
    uint8_t wantFd = 0;
    // The items must come in this order: path, flags, mode, and a one-byte choice read with the
    // message id type.
    if (!reader_.get(MsgPack::kString, &path, MsgPack::kInt32, &flags, MsgPack::kUInt16, &mode,
                     MsgPack::kMessageId, &wantFd, 0)) {
        replyInt32(-1, kHelperErrBadValues);
        return;
    }
    // Nothing is ever created, so the permission bits have no use.
    int fd = open_for_user(path, flags);
    if (fd < 0) {
        int err = errno;
        log::print(1, "%s: Can't open: %s (%d)", fn, errtext(err), err);
        replyInt32(-1, err);
        return;
    }
    // The client receives the number first and then, if it asked with 1, the descriptor itself.
    // Otherwise the descriptor is kept, and later requests name it by this number.
    replyInt32(fd, 0);
    if (wantFd == 1)
        passDescriptor(fd);
    else
        keep_descriptor(fd);
}

void PrivilegedHelperConnection::do_fd_seek()
{
    int32_t fd = -1;
    int64_t offset = 0;
    int32_t whence = 0;
    if (!reader_.get(MsgPack::kInt32, &fd, MsgPack::kInt64, &offset, MsgPack::kInt32, &whence, 0)) {
        log::print(1, "%s: Can't get values", "do_fd_seek");
        replyInt64(-1, kHelperErrBadValues);
        return;
    }
    Borrowed b{borrow_descriptor(fd)};
    if (b.fd < 0) {
        replyInt64(-1, errno);
        return;
    }
    // Descriptors made by duplication share one file offset, so a position set through the
    // duplicate outlasts its closing.
    off_t at = ::lseek(b.fd, offset, whence);
    if (at < 0) {
        int err = errno;
        log::print(1, "%s: Can't seek: %s (%d)", "do_fd_seek", errtext(err), err);
        replyInt64(-1, err);
        return;
    }
    replyInt64(at, 0);
}

void PrivilegedHelperConnection::do_fd_close()
{
    int32_t fd = -1;
    if (!reader_.getInt32(&fd)) {
        log::print(1, "%s: Can't get values", "do_fd_close");
        replyInt32(-1, kHelperErrBadValues);
        return;
    }
    // Works on the kept descriptor itself rather than on a borrowed duplicate, which would leave
    // the original open.
    if (close_kept_descriptor(fd) != 0) {
        int err = errno;
        log::print(1, "%s: Can't close: %s (%d)", "do_fd_close", errtext(err), err);
        replyInt32(-1, err);
        return;
    }
    replyInt32(0, 0);
}

void PrivilegedHelperConnection::do_fd_pread()
{
    static const char* fn = "do_fd_pread";
    int32_t fd = -1;
    int32_t size = 0;
    uint64_t offset = 0;
    // A size of 0 or less is refused here, which also makes the later casts to size_t harmless.
    if (!reader_.get(MsgPack::kInt32, &fd, MsgPack::kInt32, &size, MsgPack::kUInt64, &offset, 0) || size < 1) {
        log::print(1, "%s: Can't get values", fn);
        replyInt64(-1, kHelperErrBadValues);
        return;
    }
    // The size comes from the peer: bounded before anything is allocated.
    bool grown = size <= kMaxReadSize;
    // The buffer only grows and is reused: after a read of 65536 bytes, one of 4096 allocates
    // nothing. A failed allocation becomes an error reply instead of ending the helper.
    if (grown && readBuffer_.size() < static_cast<size_t>(size)) {
        try {
            readBuffer_.resize(static_cast<size_t>(size), 0);
        } catch (const std::bad_alloc&) {
            grown = false;
        }
    }
    if (!grown) {
        log::print(1, "%s: Invalid buffer for %d", fn, size);
        replyInt64(-1, kHelperErrBadValues);
        return;
    }
    Borrowed b{borrow_descriptor(fd)};
    if (b.fd < 0) {
        replyInt64(-1, errno);
        return;
    }
    readRequested_ = size;
    ssize_t n = ov_pread(b.fd, readBuffer_.data(), static_cast<size_t>(size), static_cast<off_t>(offset));
    if (n < 0) {
        int err = errno;
        log::print(1, "%s: Can't read: %s (%d)", fn, errtext(err), err);
        replyInt64(-1, err);
        return;
    }
    resetWriter();
    if (!writer_.add(MsgPack::kMessageId, MSG_REPLY, MsgPack::kInt64, int64_t{n}, MsgPack::kInt32, 0, 0) ||
        !writer_.addData(readBuffer_.data(), static_cast<size_t>(size)))
        return;
    reply();
}

void PrivilegedHelperConnection::do_fd_pwrite()
{
    static const char* fn = "do_fd_pwrite";
    int32_t fd = -1;
    uint8_t tag = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
    // The data item is taken apart by hand: tag, length, then the bytes. The chain stops at the
    // first failure, so later items are not read from a wrong position.
    bool ok = reader_.getInt32(&fd) && readerStream_->read(&tag, 1) == 1 && (tag & 0x0F) == kDataTag &&
              reader_.getUInt32(&length);
    if (ok) {
        // The length is checked against what the frame still holds before
        // anything is allocated for it.
        uint64_t left = readerStream_->length() - readerStream_->position();
        ok = length <= left;
    }
    if (ok && writeData_.size() < length) {
        try {
            writeData_.resize(length, 0);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (ok && length > 0)
        ok = readerStream_->read(writeData_.data(), length) == static_cast<int64_t>(length);
    // The offset lies behind the data, so it can be read only once all the data bytes have been
    // consumed.
    if (ok)
        ok = reader_.getUInt64(&offset);
    if (!ok) {
        log::print(1, "%s: Can't get values", fn);
        replyInt64(-1, kHelperErrBadValues);
        return;
    }
    writeLength_ = length;
    Borrowed b{borrow_descriptor(fd)};
    if (b.fd < 0) {
        replyInt64(-1, errno);
        return;
    }
    // An empty write is answered with 0 without calling ov_pwrite, but its descriptor must still
    // be one that can be borrowed.
    ssize_t n = length == 0 ? 0 : ov_pwrite(b.fd, writeData_.data(), length, static_cast<off_t>(offset));
    if (n < 0) {
        int err = errno;
        log::print(1, "%s: Can't write: %s (%d)", fn, errtext(err), err);
        replyInt64(-1, err);
        return;
    }
    replyInt64(n, 0);
}

// ---- tasks -------------------------------------------------------------------

bool PrivilegedHelperConnection::readTask(const char* fn, std::string* program, std::vector<std::string>* arguments)
{
    // The first string is the program and the strings after it are its arguments: "a", "b", "c"
    // gives program "a" with two arguments. Each text is copied before the next item is read. Only
    // a missing program makes the request fail.
    const char* text = nullptr;
    if (!reader_.getString(&text)) {
        log::print(1, "%s: Can't get values", fn);
        return false;
    }
    *program = text;
    for (;;) {
        // Remembered so that an item that isn't a string can be put back by seeking to where it
        // began.
        uint64_t at = readerStream_->position();
        if (at >= readerStream_->length())
            break;
        if (!reader_.getString(&text)) {
            // Not a string: the arguments end here.
            readerStream_->seek(at);
            break;
        }
        arguments->emplace_back(text);
    }
    return true;
}

void PrivilegedHelperConnection::do_run_task()
{
    std::string program;
    std::vector<std::string> arguments;
    std::string output;
    // Stays -1 if the request names no program; the client still gets a complete reply, with empty
    // output.
    int status = -1;
    if (readTask("do_run_task", &program, &arguments)) {
        status = run_user_task(program, arguments, [&output](const char* data, size_t n) {
            // Kept to what one reply frame can carry.
            if (data && n && output.size() < kMaxTaskOutput)
                output.append(data, std::min(n, kMaxTaskOutput - output.size()));
            // Also true once the limit is reached, so dropped output is not reported to
            // run_user_task as a refusal.
            return true;
        });
    }
    resetWriter();
    // The status fills both the value and the error place, so the reply starts like that of
    // replyInt32, with the output after it.
    if (!writer_.add(MsgPack::kMessageId, MSG_REPLY, MsgPack::kInt32, status, MsgPack::kInt32, status,
                     MsgPack::kString, output.c_str(), 0))
        return;
    reply();
}

// Uses the same writer as the replies but the id MSG_OUTPUT, by which the client can tell a piece
// of output from the final status.
bool PrivilegedHelperConnection::replyOutput(const char* data, size_t length)
{
    resetWriter();
    if (!writer_.add(MsgPack::kMessageId, MSG_OUTPUT, 0) || !writer_.addData(data, length))
        return false;
    if (!socket.sendMessage(writeBuffer_, nullptr)) {
        log::print(1, "%s: Can't send reply status: %s", "reply", errtext(socket.lastError()));
        return false;
    }
    return true;
}

// Sends one piece of output and waits for the client's answer, so the two sides move in step. A
// failed send or receive, a wrong id or a missing item returns false, just as a client's refusal
// does.
bool PrivilegedHelperConnection::outputAcknowledged(const char* data, size_t length)
{
    // An empty piece is not sent, so no acknowledgement may be waited for.
    if (!data || length == 0)
        return true;
    if (!replyOutput(data, length))
        return false;
    // Acknowledgements have their own buffer and stream, which leaves the request in readerBuffer_
    // untouched while its task runs.
    ackStream_->seek(0);
    ackBuffer_.clear();
    if (!socket.receiveMessage(ackBuffer_, nullptr)) {
        log::print(1, "%s: Failed to receive message: %d\n", "ovprivhelper_receive_message", socket.lastError());
        return false;
    }
    ackStream_->refreshLength();
    uint8_t id = 0;
    if (!ack_.getMessageId(&id)) {
        log::print(1, "%s: No message id found\n", "ovprivhelper_receive_message");
        return false;
    }
    if (id != MSG_OUTPUT_ACK) {
        log::print(1, "%s: Received invalid message id: %u", "operator()", unsigned{id});
        return false;
    }
    uint8_t go = 0;
    if (!ack_.getMessageId(&go)) {
        log::print(1, "%s: Can't get values", "operator()");
        return false;
    }
    // The byte after the id is the client's decision: 0 gives false, any other value true.
    return go != 0;
}

void PrivilegedHelperConnection::do_run_task_callback()
{
    std::string program;
    std::vector<std::string> arguments;
    if (!readTask("do_run_task_callback", &program, &arguments)) {
        // The same -1 in both places that do_run_task sends when no program was given, not
        // kHelperErrBadValues.
        replyInt32(-1, -1);
        return;
    }
    // The callback runs while the task does, so the output messages and their acknowledgements are
    // over before the status reply is sent.
    int status = run_user_task(program, arguments,
                               [this](const char* data, size_t n) { return outputAcknowledged(data, n); });
    replyInt32(status, status);
}

// Acts on the server's listening socket, not on this connection: no reply is sent, and process()
// keeps serving this client.
void PrivilegedHelperConnection::stop()
{
    if (!server_->socket.stopListening())
        log::print(1, "%s: Couldn't close server", "stop");
}

}  // namespace orvane::helper
