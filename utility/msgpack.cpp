/*
 * Writes and reads a sequence of typed binary items on a byte stream. An item starts with a tag
 * byte whose low four bits are the type; integers put their width minus one in the high four bits
 * and follow with that many bytes, most significant first. Strings and blobs follow their tag with
 * a complete UInt32 item for the length, then the raw bytes. Items carry no names, so a reader
 * must ask for them in the order they were written. A failed call does not rewind the stream,
 * which may then stand in the middle of an item.
 */
#include "utility/msgpack.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvane {

namespace {

// These numbers are part of the stored format, so renumbering them makes existing streams
// unreadable. They must also fit the tag's low four bits. The Neg types carry only negative
// values; a signed value of zero or more is written with the unsigned type of its size.
constexpr uint8_t kTypeUInt8 = 1;
constexpr uint8_t kTypeUInt16 = 2;
constexpr uint8_t kTypeUInt32 = 3;
constexpr uint8_t kTypeUInt64 = 4;
constexpr uint8_t kTypeNeg8 = 5;
constexpr uint8_t kTypeNeg16 = 6;
constexpr uint8_t kTypeNeg32 = 7;
constexpr uint8_t kTypeNeg64 = 8;
constexpr uint8_t kTypeFloat = 9;
constexpr uint8_t kTypeDouble = 10;
constexpr uint8_t kTypeString = 11;
constexpr uint8_t kTypeData = 12;

constexpr uint32_t bit(uint8_t type) { return 1u << type; }

// The widest value an integer type may carry.
int width_limit(uint8_t type)
{
    switch (type) {
    case kTypeUInt8:
    case kTypeNeg8:
        return 1;
    case kTypeUInt16:
    case kTypeNeg16:
        return 2;
    case kTypeUInt32:
    case kTypeNeg32:
        return 4;
    // Reached by the two 64-bit types; float, double, string and data also land here, but the
    // integer readers' masks have already excluded them.
    default:
        return 8;
    }
}

int unsigned_width(uint64_t v)
{
    int n = 1;
    // Testing n < 8 first keeps the shift below 64 bits, where it would be undefined. 0 and 255
    // take one byte, 256 takes two.
    while (n < 8 && v >= (uint64_t{1} << (8 * n)))
        ++n;
    return n;
}

}  // namespace

// A null stream is accepted here; the item writers and readers then return false.
MsgPack::MsgPack(const std::shared_ptr<ByteStream>& stream) : stream_(stream) {}

// ---- writers ------------------------------------------------------------------

bool MsgPack::writeAll(const void* src, size_t count)
{
    // A short write counts as failure, though the bytes that did get out stay in the stream.
    return stream_ && stream_->write(src, count) == static_cast<int64_t>(count);
}

bool MsgPack::writeInteger(uint8_t type, uint64_t bits, int width)
{
    uint8_t item[9];
    // For 300 as a UInt32, width 2 and type 3 give the tag 0x13, and the item is 13 01 2C.
    item[0] = static_cast<uint8_t>(((width - 1) << 4) | type);
    for (int i = 0; i < width; ++i)
        item[1 + i] = static_cast<uint8_t>(bits >> (8 * (width - 1 - i)));
    return writeAll(item, static_cast<size_t>(width) + 1);
}

bool MsgPack::addUnsigned(uint8_t type, uint64_t v)
{
    return writeInteger(type, v, unsigned_width(v));
}

// The fewest bytes n with v >= -(2^(8n-1) - 1): the most negative number of a
// width takes one byte more, except at the writer's full width.
bool MsgPack::addNegative(uint8_t type, int64_t v, int fullWidth)
{
    int n = 1;
    // -127 fits one byte, but -128 is below the limit of -127 and takes two, FF 80. With fullWidth
    // 2, -32768 stops at two bytes, while a 32-bit writer gives it three. The stored bytes are the
    // low end of the two's complement value, and the chosen width leaves their top bit set, which
    // readSigned relies on.
    while (n < fullWidth && v < -((int64_t{1} << (8 * n - 1)) - 1))
        ++n;
    return writeInteger(type, static_cast<uint64_t>(v), n);
}

bool MsgPack::addInt8(int8_t v)
{
    // The width is fixed at one byte because getInt8 reads exactly two bytes, tag and value.
    return v >= 0 ? writeInteger(kTypeUInt8, static_cast<uint8_t>(v), 1)
                  : writeInteger(kTypeNeg8, static_cast<uint8_t>(v), 1);
}

bool MsgPack::addInt16(int16_t v)
{
    return v >= 0 ? addUnsigned(kTypeUInt16, static_cast<uint64_t>(v)) : addNegative(kTypeNeg16, v, 2);
}

bool MsgPack::addUInt32(uint32_t v)
{
    return addUnsigned(kTypeUInt32, v);
}

bool MsgPack::addInt32(int32_t v)
{
    return v >= 0 ? addUnsigned(kTypeUInt32, static_cast<uint64_t>(v)) : addNegative(kTypeNeg32, v, 4);
}

bool MsgPack::addUInt64(uint64_t v)
{
    return addUnsigned(kTypeUInt64, v);
}

bool MsgPack::addInt64(int64_t v)
{
    return v >= 0 ? addUnsigned(kTypeUInt64, static_cast<uint64_t>(v)) : addNegative(kTypeNeg64, v, 8);
}

bool MsgPack::addFloat(float v)
{
    uint8_t tag = kTypeFloat;
    return writeAll(&tag, 1) && writeAll(&v, sizeof v);
}

bool MsgPack::addDouble(double v)
{
    uint8_t tag = kTypeDouble;
    return writeAll(&tag, 1) && writeAll(&v, sizeof v);
}

bool MsgPack::addString(const char* text)
{
    // A null text is written as an empty string, so the reader cannot tell the two apart.
    size_t len = text ? std::strlen(text) : 0;
    if (len > std::numeric_limits<uint32_t>::max())
        return false;
    uint8_t tag = kTypeString;
    // "Hi" becomes 0B 03 02 48 69: string tag, length item, characters. No terminator is stored;
    // getString adds its own.
    if (!writeAll(&tag, 1) || !addUInt32(static_cast<uint32_t>(len)))
        return false;
    return len == 0 || writeAll(text, len);
}

bool MsgPack::addData(const void* data, size_t length)
{
    // Unlike an empty string, an empty blob is refused, and nothing is written for it.
    if (!data || length == 0 || length > std::numeric_limits<uint32_t>::max())
        return false;
    uint8_t tag = kTypeData;
    return writeAll(&tag, 1) && addUInt32(static_cast<uint32_t>(length)) && writeAll(data, length);
}

// The arguments alternate between a code and its value and must end with a code that the switch in
// addv does not handle; without it, va_arg would read past the last argument.
bool MsgPack::add(int code, ...)
{
    va_list args;
    va_start(args, code);
    bool ok = addv(code, args);
    va_end(args);
    return ok;
}

bool MsgPack::addv(int code, va_list list)
{
    va_list args;
    // Working on a copy leaves the caller's list where it was, so the caller still owns it and
    // must end it.
    va_copy(args, list);
    bool ok = true;
    for (bool more = true; ok && more;) {
        switch (code) {
        case kMessageId:
            // Variadic arguments narrower than int arrive as int, and float arrives as double, so
            // they are fetched in the promoted type and narrowed afterwards. 64-bit codes need a
            // real 64-bit argument; a plain int literal does not match.
            ok = writeInteger(kTypeUInt8, static_cast<uint8_t>(va_arg(args, int)), 1);
            break;
        case kUInt16:
            ok = addUnsigned(kTypeUInt16, static_cast<uint16_t>(va_arg(args, int)));
            break;
        case kUInt32:
            ok = addUInt32(va_arg(args, uint32_t));
            break;
        case kUInt64:
            ok = addUInt64(va_arg(args, uint64_t));
            break;
        case kInt8:
            ok = addInt8(static_cast<int8_t>(va_arg(args, int)));
            break;
        case kInt16:
            ok = addInt16(static_cast<int16_t>(va_arg(args, int)));
            break;
        case kInt32:
            ok = addInt32(va_arg(args, int32_t));
            break;
        case kInt64:
            ok = addInt64(va_arg(args, int64_t));
            break;
        case kFloat:
            ok = addFloat(static_cast<float>(va_arg(args, double)));
            break;
        case kDouble:
            ok = addDouble(va_arg(args, double));
            break;
        case kString:
            ok = addString(va_arg(args, const char*));
            break;
        default:
            more = false;
            break;
        }
        // The next code is fetched only after a successful item, never after the terminator. Items
        // written before a failure remain in the stream.
        if (ok && more)
            code = va_arg(args, int);
    }
    va_end(args);
    return ok;
}

// ---- readers ------------------------------------------------------------------

bool MsgPack::readInteger(uint32_t typeMask, uint8_t* type, uint64_t* raw, int* width)
{
    uint8_t tag = 0;
    if (!stream_ || stream_->read(&tag, 1) != 1)
        return false;
    uint8_t t = tag & 0x0F;
    int n = (tag >> 4) + 1;
    // The tag can claim up to 16 bytes, so the width limit also keeps the read inside value[8]. A
    // UInt16 item claiming three bytes is refused. The type range is checked before bit() shifts
    // by it.
    if (t < 1 || t > 12 || !(typeMask & bit(t)) || n > width_limit(t))
        return false;
    uint8_t value[8];
    if (stream_->read(value, static_cast<size_t>(n)) != n)
        return false;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | value[i];
    *type = t;
    *raw = v;
    *width = n;
    return true;
}

// A negative item is sign-extended from its stored width. One whose top bit is
// clear is not something a writer produces; it is refused rather than read as
// a positive number.
bool MsgPack::readSigned(uint8_t unsignedType, uint8_t negativeType, int64_t* v)
{
    uint8_t type = 0;
    uint64_t raw = 0;
    int width = 0;
    if (!readInteger(bit(unsignedType) | bit(negativeType), &type, &raw, &width))
        return false;
    if (type == negativeType) {
        // Shifts the top bit of the stored width down to bit 0; for width 2 that is bit 15.
        if (!(raw >> (8 * width - 1) & 1))
            return false;
        // At width 8 there is nothing to extend, and shifting by 64 would be undefined. FF 80 at
        // width 2 becomes 0xFFFFFFFFFFFFFF80, which is -128.
        if (width < 8)
            raw |= ~uint64_t{0} << (8 * width);
    }
    *v = static_cast<int64_t>(raw);
    return true;
}

bool MsgPack::getMessageId(uint8_t* v)
{
    uint8_t item[2];
    // The whole tag is compared, not just its type bits, so only a one-byte width passes. A null v
    // skips the item but still checks and consumes it.
    if (!stream_ || stream_->read(item, 2) != 2 || item[0] != kTypeUInt8)
        return false;
    if (v)
        *v = item[1];
    return true;
}

bool MsgPack::getInt8(int8_t* v)
{
    uint8_t item[2];
    if (!stream_ || stream_->read(item, 2) != 2 || (item[0] != kTypeUInt8 && item[0] != kTypeNeg8))
        return false;
    if (v)
        *v = static_cast<int8_t>(item[1]);
    return true;
}

namespace {
// Stores a value read by one of the integer readers, when the caller wants it.
// The value is taken by reference: it is read only after the reader ran.
template <typename T, typename V>
bool deliver(bool ok, const V& value, T* out)
{
    if (ok && out)
        *out = static_cast<T>(value);
    return ok;
}
}  // namespace

bool MsgPack::getUInt16(uint16_t* v)
{
    uint8_t type;
    uint64_t raw = 0;
    int width;
    return deliver(readInteger(bit(kTypeUInt16), &type, &raw, &width), raw, v);
}

bool MsgPack::getUInt32(uint32_t* v)
{
    uint8_t type;
    uint64_t raw = 0;
    int width;
    // Only the UInt32 type is accepted, however small the value: a 5 written by addUInt64 fails
    // here. A non-negative value from addInt32 passes, since it carries the same type.
    return deliver(readInteger(bit(kTypeUInt32), &type, &raw, &width), raw, v);
}

bool MsgPack::getUInt64(uint64_t* v)
{
    uint8_t type;
    uint64_t raw = 0;
    int width;
    return deliver(readInteger(bit(kTypeUInt64), &type, &raw, &width), raw, v);
}

bool MsgPack::getInt16(int16_t* v)
{
    int64_t x = 0;
    return deliver(readSigned(kTypeUInt16, kTypeNeg16, &x), x, v);
}

bool MsgPack::getInt32(int32_t* v)
{
    int64_t x = 0;
    return deliver(readSigned(kTypeUInt32, kTypeNeg32, &x), x, v);
}

bool MsgPack::getInt64(int64_t* v)
{
    int64_t x = 0;
    return deliver(readSigned(kTypeUInt64, kTypeNeg64, &x), x, v);
}

bool MsgPack::getFloat(float* v)
{
    uint8_t tag = 0;
    float x;
    // Only the type bits are compared. The value's bytes are copied in the machine's own order,
    // unlike those of the integers.
    if (!stream_ || stream_->read(&tag, 1) != 1 || (tag & 0x0F) != kTypeFloat)
        return false;
    if (stream_->read(&x, sizeof x) != static_cast<int64_t>(sizeof x))
        return false;
    if (v)
        *v = x;
    return true;
}

bool MsgPack::getDouble(double* v)
{
    uint8_t tag = 0;
    double x;
    if (!stream_ || stream_->read(&tag, 1) != 1 || (tag & 0x0F) != kTypeDouble)
        return false;
    if (stream_->read(&x, sizeof x) != static_cast<int64_t>(sizeof x))
        return false;
    if (v)
        *v = x;
    return true;
}

// Whether the stream still holds length bytes; a stream that cannot tell its
// length cannot vouch for a length item, so the item is refused.
bool MsgPack::remainingAtLeast(uint64_t length)
{
    uint64_t total = 0;
    try {
        total = stream_->length();
    } catch (const std::exception&) {
        return false;
    }
    uint64_t pos = stream_->position();
    // Checking pos first keeps the subtraction from wrapping, and subtracting avoids an
    // overflowing pos + length. At position 10 of 30, a length of 20 passes and 21 does not.
    return pos <= total && length <= total - pos;
}

// Reads length bytes into the scratch buffer followed by extra zero bytes.
// The length came from the stream, so it is checked against what the stream
// still holds before anything is allocated for it.
bool MsgPack::readBytes(Buffer& scratch, uint32_t length, size_t extra)
{
    if (!remainingAtLeast(length))
        return false;
    try {
        // Storage stays behind an empty result so its address is never null.
        scratch.resize(std::max<size_t>(size_t{length} + extra, 1));
        std::memset(scratch.data(), 0, scratch.length());
        scratch.resize(size_t{length} + extra);
    } catch (const std::exception&) {
        return false;
    }
    // An empty item succeeds without touching the stream.
    return length == 0 || stream_->read(scratch.data(), length) == static_cast<int64_t>(length);
}

bool MsgPack::getString(const char** text)
{
    uint8_t tag = 0;
    uint32_t length = 0;
    if (!stream_ || stream_->read(&tag, 1) != 1 || (tag & 0x0F) != kTypeString)
        return false;
    // The extra byte holds the terminator. The text lives in string_, so the pointer handed out is
    // good only until the next getString on this object overwrites or resizes that buffer.
    if (!getUInt32(&length) || !readBytes(string_, length, 1))
        return false;
    string_.data()[length] = 0;
    if (text)
        *text = reinterpret_cast<const char*>(string_.data());
    return true;
}

bool MsgPack::getData(const uint8_t** data, uint32_t* length)
{
    uint8_t tag = 0;
    uint32_t n = 0;
    if (!stream_ || stream_->read(&tag, 1) != 1 || (tag & 0x0F) != kTypeData)
        return false;
    if (!getUInt32(&n) || !readBytes(data_, n, 0))
        return false;
    // Both outputs must be given or neither is set, though the item is consumed either way. The
    // bytes stay in data_, which the next getData reuses.
    if (data && length) {
        *data = data_.data();
        *length = n;
    }
    return true;
}

// The counterpart of add: codes alternate with pointers to the receiving variables, and an
// unhandled code ends the list. Codes must follow the order of writing. A null pointer of the
// right type skips its item.
bool MsgPack::get(int code, ...)
{
    va_list args;
    va_start(args, code);
    bool ok = true;
    for (bool more = true; ok && more;) {
        switch (code) {
        case kMessageId:
            ok = getMessageId(va_arg(args, uint8_t*));
            break;
        case kUInt16:
            ok = getUInt16(va_arg(args, uint16_t*));
            break;
        case kUInt32:
            ok = getUInt32(va_arg(args, uint32_t*));
            break;
        case kUInt64:
            ok = getUInt64(va_arg(args, uint64_t*));
            break;
        case kInt8:
            ok = getInt8(va_arg(args, int8_t*));
            break;
        case kInt16:
            ok = getInt16(va_arg(args, int16_t*));
            break;
        case kInt32:
            ok = getInt32(va_arg(args, int32_t*));
            break;
        case kInt64:
            ok = getInt64(va_arg(args, int64_t*));
            break;
        case kFloat:
            ok = getFloat(va_arg(args, float*));
            break;
        case kDouble:
            ok = getDouble(va_arg(args, double*));
            break;
        case kString:
            ok = getString(va_arg(args, const char**));
            break;
        default:
            more = false;
            break;
        }
        // Stopping at the first failure leaves the later variables untouched, while those of
        // earlier items have already been set.
        if (ok && more)
            code = va_arg(args, int);
    }
    va_end(args);
    return ok;
}

}  // namespace orvane
