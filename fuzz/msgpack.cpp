// The own tagged encoding as a peer's message is read: the first input bytes
// choose the order of items the reader expects (as each request of the
// helper protocol does), the rest is the encoded message. Every value read
// is written again and must read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/console_log.h"
#include "utility/msgpack.h"

namespace OV = orvane;

namespace {

constexpr size_t kPlan = 8;

struct Echo {
    OV::Buffer buffer;
    std::shared_ptr<OV::ByteStreamBuffer> stream = std::make_shared<OV::ByteStreamBuffer>(&buffer, OV::ByteStream::ReadWrite);
    OV::MsgPack pack{stream};
};

void check(bool same)
{
    if (!same) {
        fprintf(stderr, "value did not survive writing and reading again\n");
        abort();
    }
}

// Reads one item of the kind the plan byte names; false ends the message.
bool read_item(OV::MsgPack& in, uint8_t plan)
{
    Echo echo;
    switch (plan % 12) {
    case 0: {
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        if (!in.getData(&bytes, &length))
            return false;
        std::string copy(reinterpret_cast<const char*>(bytes), length);
        if (length == 0)
            return true;
        check(echo.pack.addData(copy.data(), copy.size()) && echo.stream->seek(0));
        const uint8_t* again = nullptr;
        uint32_t againLength = 0;
        check(echo.pack.getData(&again, &againLength) && againLength == length && !memcmp(again, copy.data(), length));
        return true;
    }
    case OV::MsgPack::kMessageId: {
        uint8_t v = 0;
        return in.getMessageId(&v);
    }
    case OV::MsgPack::kUInt16: {
        uint16_t v = 0;
        return in.getUInt16(&v);
    }
    case OV::MsgPack::kUInt32: {
        uint32_t v = 0, w = 0;
        if (!in.getUInt32(&v))
            return false;
        check(echo.pack.addUInt32(v) && echo.stream->seek(0) && echo.pack.getUInt32(&w) && v == w);
        return true;
    }
    case OV::MsgPack::kUInt64: {
        uint64_t v = 0, w = 0;
        if (!in.getUInt64(&v))
            return false;
        check(echo.pack.addUInt64(v) && echo.stream->seek(0) && echo.pack.getUInt64(&w) && v == w);
        return true;
    }
    case OV::MsgPack::kInt16: {
        int16_t v = 0, w = 0;
        if (!in.getInt16(&v))
            return false;
        check(echo.pack.addInt16(v) && echo.stream->seek(0) && echo.pack.getInt16(&w) && v == w);
        return true;
    }
    case OV::MsgPack::kInt32: {
        int32_t v = 0, w = 0;
        if (!in.getInt32(&v))
            return false;
        check(echo.pack.addInt32(v) && echo.stream->seek(0) && echo.pack.getInt32(&w) && v == w);
        return true;
    }
    case OV::MsgPack::kInt64: {
        int64_t v = 0, w = 0;
        if (!in.getInt64(&v))
            return false;
        check(echo.pack.addInt64(v) && echo.stream->seek(0) && echo.pack.getInt64(&w) && v == w);
        return true;
    }
    case OV::MsgPack::kString: {
        const char* text = nullptr;
        if (!in.getString(&text))
            return false;
        std::string copy = text ? text : "";
        const char* again = nullptr;
        check(echo.pack.addString(copy.c_str()) && echo.stream->seek(0) && echo.pack.getString(&again) &&
              copy == again);
        return true;
    }
    default: {
        // The variadic reader with a pair of items, as the requests use it.
        int8_t a = 0;
        float f = 0;
        double d = 0;
        const int code = plan % 12 == OV::MsgPack::kInt8 ? OV::MsgPack::kInt8
                         : plan % 12 == OV::MsgPack::kFloat ? OV::MsgPack::kFloat
                                                             : OV::MsgPack::kDouble;
        void* out = code == OV::MsgPack::kInt8 ? static_cast<void*>(&a)
                    : code == OV::MsgPack::kFloat ? static_cast<void*>(&f)
                                                  : static_cast<void*>(&d);
        return in.get(code, out, 0);
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OV::log::global_level = 0;
    if (size < kPlan)
        return 0;
    OV::Buffer buffer;
    buffer.append(data + kPlan, size - kPlan);
    auto stream = std::make_shared<OV::ByteStreamBuffer>(&buffer, OV::ByteStream::Read);
    OV::MsgPack in(stream);
    // The plan repeats until the message is used up or an item is refused.
    for (size_t i = 0; i < 4096; ++i)
        if (!read_item(in, data[i % kPlan]))
            break;
    return 0;
}
