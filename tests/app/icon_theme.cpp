/*
 * Writes a small icon theme into a temporary folder and makes it Qt's current one for as long as
 * the object lives. The theme settings are global to the process, so the old ones are saved before
 * anything changes and put back by the destructor. Overlapping objects must therefore end in
 * reverse order.
 */
#include "icon_theme.h"

#include <QDir>
#include <QIcon>
#include <QImage>
#include <QStringList>

namespace apptest {

namespace {

const char* const kIcons[][2] = {
    {"devices", "drive-removable-media"},
    {"mimetypes", "image-png"},
    {"mimetypes", "image-x-generic"},
};

}  // namespace

QColor TestIconTheme::colorOf(const QString& name)
{
    if (name == QLatin1String("drive-removable-media"))
        return QColor(200, 0, 0);
    if (name == QLatin1String("image-png"))
        return QColor(0, 200, 0);
    // Any other name gets this colour too, so an icon added to the table needs its own branch to
    // be told apart.
    return QColor(0, 0, 200);
}

TestIconTheme::TestIconTheme() : oldPaths_(QIcon::themeSearchPaths()), oldName_(QIcon::themeName())
{
    QDir root(QString::fromStdString(dir_.path()));
    root.mkpath(QStringLiteral("lutest"));
    QString index = QStringLiteral("[Icon Theme]\nName=lutest\nDirectories=");
    QStringList dirs;
    for (const char* const* icon : kIcons) {
        for (int size : {16, 32}) {
            QString sub = QStringLiteral("%1x%1/%2").arg(size).arg(QLatin1String(icon[0]));
            // Two icons share the mimetypes folder, which must be listed only once per size.
            if (!dirs.contains(sub))
                dirs << sub;
            root.mkpath(QStringLiteral("lutest/") + sub);
            QImage image(size, size, QImage::Format_ARGB32);
            image.fill(colorOf(QLatin1String(icon[1])));
            image.save(root.filePath(QStringLiteral("lutest/%1/%2.png").arg(sub, QLatin1String(icon[1]))));
        }
    }
    index += dirs.join(QLatin1Char(',')) + QLatin1Char('\n');
    // The size is the text before the first x: "16x16/devices" gives 16.
    for (const QString& sub : dirs)
        index += QStringLiteral("\n[%1]\nSize=%2\nType=Fixed\n").arg(sub, sub.section(QLatin1Char('x'), 0, 0));
    lutest::write_file(dir_ / "lutest/index.theme", index.toStdString());
    QIcon::setThemeSearchPaths({root.path()});
    QIcon::setThemeName(QStringLiteral("lutest"));
}

// The body runs before dir_ is destroyed, so Qt has left the temporary folder by then.
TestIconTheme::~TestIconTheme()
{
    QIcon::setThemeSearchPaths(oldPaths_);
    QIcon::setThemeName(oldName_);
}

}  // namespace apptest
