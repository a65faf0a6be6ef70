#pragma once
// OV::MsgPack: the system's own compact tagged binary encoding, written to and
// read from a byte stream at its current position. Not the public MessagePack
// format: each item is a tag byte (type in the low nibble, value bytes minus
// one in the high nibble) and its value; integers are big-endian in the
// fewest bytes, floats in host order, strings and data carry a length item.
// A message is a bare sequence of items whose order both sides agree on.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "utility/buffer.h"
#include "utility/byte_stream.h"

namespace orvane {

class MsgPack {
public:
    // Codes of the variadic add/addv/get lists; any other code ends a list.
    enum Code : int {
        kMessageId = 1,  // add: int (low 8 bits), get: uint8_t*
        kUInt16 = 2,     // add: int (low 16 bits), get: uint16_t*
        kUInt32 = 3,     // add: uint32_t, get: uint32_t*
        kUInt64 = 4,     // add: uint64_t, get: uint64_t*
        kInt8 = 5,       // add: int (low 8 bits), get: int8_t*
        kInt16 = 6,      // add: int (low 16 bits), get: int16_t*
        kInt32 = 7,      // add: int32_t, get: int32_t*
        kInt64 = 8,      // add: int64_t, get: int64_t*
        kFloat = 9,      // add: double (stored as float), get: float*
        kDouble = 10,    // add: double, get: double*
        kString = 11,    // add: const char* (null = empty), get: const char**
    };

    explicit MsgPack(const std::shared_ptr<ByteStream>& stream);

    bool addInt8(int8_t v);
    bool addInt16(int16_t v);
    bool addUInt32(uint32_t v);
    bool addInt32(int32_t v);
    bool addUInt64(uint64_t v);
    bool addInt64(int64_t v);
    bool addFloat(float v);
    // Null writes the empty string.
    bool addString(const char* text);
    // Refuses a null pointer or a zero length, writing nothing.
    bool addData(const void* data, size_t length);
    // (code, value) pairs ended by a code outside 1..11, usually 0.
    bool add(int code, ...);
    bool addv(int code, va_list args);

    // Every result pointer may be null: the item is then read and checked only.
    bool getMessageId(uint8_t* v);
    bool getUInt16(uint16_t* v);
    bool getUInt32(uint32_t* v);
    bool getUInt64(uint64_t* v);
    bool getInt16(int16_t* v);
    bool getInt32(int32_t* v);
    bool getInt64(int64_t* v);
    // The text stays valid until the next string read through this object.
    bool getString(const char** text);
    // Handed out only when both pointers are given; valid until the next data
    // read through this object.
    bool getData(const uint8_t** data, uint32_t* length);
    // (code, pointer) pairs ended by a code outside 1..11, usually 0.
    bool get(int code, ...);

private:
    bool writeAll(const void* src, size_t count);
    bool writeInteger(uint8_t type, uint64_t bits, int width);
    bool addUnsigned(uint8_t type, uint64_t v);
    bool addNegative(uint8_t type, int64_t v, int fullWidth);
    bool addDouble(double v);
    // Reads a tag and its big-endian value bytes; typeMask holds one bit per
    // accepted type.
    bool readInteger(uint32_t typeMask, uint8_t* type, uint64_t* raw, int* width);
    bool readSigned(uint8_t unsignedType, uint8_t negativeType, int64_t* v);
    bool getFloat(float* v);
    bool getDouble(double* v);
    bool getInt8(int8_t* v);
    bool readBytes(Buffer& scratch, uint32_t length, size_t extra);
    bool remainingAtLeast(uint64_t length);

    std::shared_ptr<ByteStream> stream_;
    Buffer string_;
    Buffer data_;
};

}  // namespace orvane
