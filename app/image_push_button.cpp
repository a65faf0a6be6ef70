#include "app/image_push_button.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QtDebug>

#include "app/app_resources.h"
#include "app/platform_glue.h"

namespace {

QFont buttonFont()
{
    QFont font = QApplication::font();
    font.setPointSize(11);
    return font;
}

}  // namespace

ImagePushButton::ImagePushButton(QWidget* parent) : QPushButton(parent)
{
    initAppResources();
    // A disabled caption is grey, yet dark enough to read on both ends of
    // the tool bar's gradient (contrast above 3:1); the style's own grey is
    // the bar's darker end. Set before any style sheet polishes the button:
    // a style sheet keeps the palette it finds and puts it back on every
    // new polish, dropping what was set in between.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(96, 96, 96));
    setPalette(palette);
}

void ImagePushButton::layoutSizes(QSize* textSize, QSize* iconSize_, QSize* totalSize) const
{
    QSize icon = iconSize();
    QSize text(-1, -1);
    QSize total;
    if (this->text().isEmpty()) {
        total = QSize(std::max(icon.width(), -1), icon.height());
    } else {
        // The ink's box can be narrower than the run of advances the text
        // is laid out with, which cut the last letter off ("Deselect Al").
        const QFontMetrics metrics(buttonFont());
        text = metrics.boundingRect(this->text()).size();
        text.setWidth(std::max(text.width(), metrics.horizontalAdvance(this->text())));
        int height = icon.height();
        if (text.width() > 0 && text.height() > 0)
            height = icon.height() + text.height() + 2;
        total = QSize(std::max(text.width(), icon.width()), height);
    }
    if (textSize)
        *textSize = text;
    if (iconSize_)
        *iconSize_ = icon;
    if (totalSize)
        *totalSize = total;
}

QSize ImagePushButton::sizeHint() const
{
    QSize total;
    layoutSizes(nullptr, nullptr, &total);
    return total;
}

QPixmap ImagePushButton::veiled(const QSize& size, const QColor& color) const
{
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    icon().paint(&painter, pixmap.rect(), Qt::AlignCenter, QIcon::Normal, QIcon::Off);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(pixmap.rect(), color);
    painter.end();
    return pixmap;
}

void ImagePushButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect r(0, 0, width(), height());
    QSize text, iconSz, total;
    layoutSizes(&text, &iconSz, &total);
    QRect content = OV::fitCentered(QRect(QPoint(0, 0), total), r);
    QRect picture = OV::fitCentered(QRect(QPoint(0, 0), iconSz), content);
    picture.moveTop(content.top());
    QRect textRect = OV::fitCentered(QRect(QPoint(0, 0), text), content);
    textRect.moveBottom(content.bottom());

    if (isDown()) {
        if (pressedPixmap.isNull())
            pressedPixmap = synthesizePressed ? veiled(iconSz, QColor(0, 0, 0, 127))
                                              : icon().pixmap(iconSz, QIcon::Selected, QIcon::Off);
        painter.drawPixmap(picture, pressedPixmap);
    } else if (!isEnabled()) {
        if (disabledPixmap.isNull())
            disabledPixmap = veiled(iconSz, QColor(255, 255, 255, 127));
        painter.drawPixmap(picture, disabledPixmap);
    } else {
        icon().paint(&painter, picture, Qt::AlignCenter, QIcon::Normal, QIcon::Off);
    }
    painter.setFont(buttonFont());
    // The palette's disabled text colour: the grey the constructor chose,
    // which still reads on the bar.
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(textRect, Qt::TextDontClip, this->text());
}

void setButtonImage(ImagePushButton* button, const QString& name)
{
    initAppResources();
    const QString path = QStringLiteral(":") + name;
    if (!QFile::exists(path)) {
        qDebug().noquote() << name << "not found";
        return;
    }
    QIcon icon(path);
    QFileInfo info(name);
    const QString pressedName = QStringLiteral("%1Pressed.%2").arg(info.completeBaseName(), info.completeSuffix());
    if (QFile::exists(QStringLiteral(":") + pressedName)) {
        icon.addFile(QStringLiteral(":") + pressedName, QSize(), QIcon::Selected, QIcon::Off);
        button->synthesizePressed = false;
    } else {
        qDebug().noquote() << pressedName << "not found";
    }
    button->setIcon(icon);
    button->pressedPixmap = QPixmap();
    button->disabledPixmap = QPixmap();
    button->updateGeometry();
    QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    if (!sizes.isEmpty())
        button->setIconSize(sizes.first());
    button->updateGeometry();
}
