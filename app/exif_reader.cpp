/*
 * Pulls the orientation, date and embedded thumbnail out of a picture file, and turns images
 * upright. readExif finds the EXIF block, which is the start of a TIFF file or an APP1 segment of
 * a JPEG, and hands its bytes to parseExif. That walks the first directory, the EXIF directory it
 * points to, and then the second directory for the thumbnail. TiffReader handles bounds and byte
 * order for these reads, so one outside the data yields zero or an empty array.
 */
#include "app/exif_reader.h"

#include <QFile>
#include <QTransform>
#include <cstdint>

namespace {

// 4 << 20 is 4194304 bytes (4 MiB), so a huge TIFF is not loaded whole.
const qint64 kTiffReadLimit = 4 << 20;

// Keeps only a reference, so the byte array must outlive the reader. init must succeed first,
// because it sets the byte order the other reads use.
class TiffReader {
public:
    explicit TiffReader(const QByteArray& data) : data_(data) {}

    bool init()
    {
        if (data_.size() < 8)
            return false;
        if (data_.startsWith("II"))
            little_ = true;
        else if (data_.startsWith("MM"))
            little_ = false;
        else
            return false;
        // The number must read as 42 in the order just chosen: 2A 00 after II, 00 2A after MM.
        return u16(2) == 42;
    }
    bool has(uint64_t offset, uint64_t length) const
    {
        // Testing the offset first keeps the subtraction from wrapping. With 100 bytes, offset 98
        // and length 4 fail because only 2 remain.
        return offset <= static_cast<uint64_t>(data_.size()) && length <= data_.size() - offset;
    }
    uint32_t u16(uint64_t at) const
    {
        if (!has(at, 2))
            return 0;
        auto b = reinterpret_cast<const uint8_t*>(data_.constData()) + at;
        return little_ ? (b[0] | b[1] << 8) : (b[0] << 8 | b[1]);
    }
    uint32_t u32(uint64_t at) const
    {
        if (!has(at, 4))
            return 0;
        auto b = reinterpret_cast<const uint8_t*>(data_.constData()) + at;
        return little_ ? (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24)
                       : (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]));
    }
    // Calls fn(tag, type, count, valueOffset) for each entry of the IFD at
    // offset; returns the offset of the next IFD (0 when there is none).
    template <typename Fn>
    uint32_t walk(uint32_t offset, Fn fn) const
    {
        if (offset == 0 || !has(offset, 2))
            return 0;
        uint32_t n = u16(offset);
        // The 12-byte entries and the 4-byte link behind them must fit completely, else no entry
        // is reported. Three entries in a directory at offset 8 need 40 bytes from offset 10, and
        // the link is at 46.
        if (!has(offset + 2, uint64_t(n) * 12 + 4))
            return 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t e = offset + 2 + uint64_t(i) * 12;
            fn(u16(e), u16(e + 2), u32(e + 4), e + 8);
        }
        return u32(offset + 2 + uint64_t(n) * 12);
    }
    // A SHORT or LONG value held in the entry itself.
    uint32_t number(uint32_t type, uint64_t valueAt) const { return type == 3 ? u16(valueAt) : u32(valueAt); }
    QByteArray bytes(uint64_t offset, uint64_t length) const
    {
        if (!has(offset, length))
            return QByteArray();
        return data_.mid(static_cast<int>(offset), static_cast<int>(length));
    }

private:
    const QByteArray& data_;
    bool little_ = true;
};

}  // namespace

ExifData parseExif(const QByteArray& tiff)
{
    ExifData out;
    TiffReader r(tiff);
    if (!r.init())
        return out;
    uint32_t exifIfd = 0;
    uint32_t ifd1 = r.walk(r.u32(4), [&](uint32_t tag, uint32_t type, uint32_t, uint64_t at) {
        if (tag == 0x0112) {
            // A value outside 1 to 8 leaves the default of 1 in place.
            uint32_t v = r.number(type, at);
            if (v >= 1 && v <= 8)
                out.orientation = static_cast<int>(v);
        } else if (tag == 0x8769) {
            exifIfd = r.number(type, at);
        }
    });
    // Without the pointer tag exifIfd is still 0, and walk then returns at once.
    r.walk(exifIfd, [&](uint32_t tag, uint32_t type, uint32_t count, uint64_t at) {
        if (tag == 0x9003 && type == 2 && count > 4) {
            // Text longer than four bytes does not fit in the entry, which holds its offset
            // instead. The count includes the terminator, so the text is cut at the first NUL.
            QByteArray text = r.bytes(r.u32(at), count);
            int end = text.indexOf('\0');
            out.dateTimeOriginal = QString::fromLatin1(end >= 0 ? text.left(end) : text);
        }
    });
    uint32_t thumbOffset = 0, thumbLength = 0;
    r.walk(ifd1, [&](uint32_t tag, uint32_t type, uint32_t, uint64_t at) {
        if (tag == 0x0201)
            thumbOffset = r.number(type, at);
        else if (tag == 0x0202)
            thumbLength = r.number(type, at);
    });
    if (thumbOffset && thumbLength)
        out.thumbnail = r.bytes(thumbOffset, thumbLength);
    return out;
}

ExifData readExif(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ExifData();
    const QByteArray magic = file.read(4);
    if (magic == QByteArray("II*\0", 4) || magic == QByteArray("MM\0*", 4)) {
        // A TIFF file is one EXIF structure; its tags sit near the start,
        // and offsets past what is read here are treated as absent.
        file.seek(0);
        return parseExif(file.read(kTiffReadLimit));
    }
    if (!magic.startsWith(QByteArray("\xff\xd8", 2)) || !file.seek(2))
        return ExifData();
    // Segments up to the image data; a file may carry a few APPn blocks
    // before the EXIF one, never hundreds.
    for (int segment = 0; segment < 64; ++segment) {
        QByteArray head = file.read(4);
        if (head.size() < 4 || uint8_t(head[0]) != 0xff)
            return ExifData();
        const uint8_t marker = uint8_t(head[1]);
        // Big-endian, and it counts its own two bytes: 00 10 is 16, leaving a payload of 14.
        const int length = (uint8_t(head[2]) << 8) | uint8_t(head[3]);
        if (marker == 0xda || marker == 0xd9 || length < 2)
            return ExifData();
        const int payload = length - 2;
        if (marker == 0xe1) {
            QByteArray data = file.read(payload);
            if (data.size() != payload)
                return ExifData();
            // APP1 can also carry other data, such as XMP. Such a block is skipped without a seek,
            // since reading it has already moved the file to the next segment.
            if (data.startsWith(QByteArray("Exif\0\0", 6)))
                return parseExif(data.mid(6));
            continue;
        }
        if (!file.seek(file.pos() + payload))
            return ExifData();
    }
    return ExifData();
}

// Mirroring left to right comes before the clockwise turn, and for 5 and 7 the order matters. With
// 5, the top-left pixel moves to the top right and the 270 degree turn brings it back to the top
// left, so the picture is transposed.
QImage orientImage(const QImage& image, int orientation)
{
    QTransform turn;
    bool mirror = false;
    switch (orientation) {
    case 2: mirror = true; break;
    case 3: turn.rotate(180); break;
    case 4: return image.mirrored(false, true);
    case 5: mirror = true; turn.rotate(270); break;
    case 6: turn.rotate(90); break;
    case 7: mirror = true; turn.rotate(90); break;
    case 8: turn.rotate(270); break;
    default: return image;
    }
    QImage out = mirror ? image.mirrored(true, false) : image;
    return turn.isIdentity() ? out : out.transformed(turn);
}
