#pragma once
// Thumber: turns one preview file into a thumbnail no larger than a box,
// with the image's stored size and the date it was taken. Decoding runs on
// Qt's global thread pool; the preview file is deleted once read; the result
// comes back on the GUI thread as processedFile, exactly once per file.

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

// -1, -1 and a null date mean unknown.
struct ImageInfo {
    int width = -1;
    int height = -1;
    QDateTime date;
};
Q_DECLARE_METATYPE(ImageInfo)

class Thumber : public QObject {
    Q_OBJECT
public:
    explicit Thumber(QObject* parent = nullptr);
    // Waits for decodes in flight; their results are dropped.
    ~Thumber() override;

    void setSize(int width, int height);
    // Whether a file of that name can be decoded, judged by its extension.
    bool canDecode(const QString& fileName) const;
    // Starts decoding and returns at once; one processedFile follows, with a
    // null pixmap and unknown info when nothing could be decoded, carrying
    // ctx back to the caller (decodes finish in any order).
    void processFile(const QString& path, void* ctx = nullptr);

    // The date an EXIF "DateTimeOriginal" text stands for, in local time;
    // null (and a debug line) for any other form.
    static QDateTime parseExifDate(const QString& text);

    QSize size;

signals:
    void processedFile(const QPixmap& pixmap, const ImageInfo& info, void* ctx);

private:
    struct Private;
    Private* d;
};
