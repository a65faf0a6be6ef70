#pragma once
// The little the thumbnail maker needs from a picture's EXIF block: the
// orientation, the date the picture was taken and the embedded thumbnail.
// Everything read from the file is checked against the EXIF segment's own
// bounds, and the walk over the file's segments is bounded.

#include <QByteArray>
#include <QImage>
#include <QString>

struct ExifData {
    int orientation = 1;        // 1-8 as the EXIF tag gives it; 1 when absent
    QString dateTimeOriginal;   // empty when absent
    QByteArray thumbnail;       // the embedded JPEG, empty when absent
};

// The EXIF data of the JPEG or TIFF file at path; empty values for anything
// else.
ExifData readExif(const QString& path);
// The same from an EXIF segment's payload (the bytes after "Exif\0\0").
ExifData parseExif(const QByteArray& tiff);
// The picture turned as the orientation says it must be shown.
QImage orientImage(const QImage& image, int orientation);
