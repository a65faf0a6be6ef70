#pragma once
// ImagePushButton: the tool bar's flat button, a picture with its text in a
// small font centred underneath. Its pressed and disabled looks come from
// the picture's "Pressed" twin or from a darkened or lightened copy of the
// picture.

#include <QPixmap>
#include <QPushButton>
#include <QSize>

class ImagePushButton : public QPushButton {
    Q_OBJECT
public:
    explicit ImagePushButton(QWidget* parent = nullptr);

    // Any of the pointers may be null.
    void layoutSizes(QSize* textSize, QSize* iconSize, QSize* totalSize) const;
    QSize sizeHint() const override;

    QPixmap pressedPixmap;
    QPixmap disabledPixmap;
    bool synthesizePressed = true;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The icon's picture at size with its own pixels veiled in the colour.
    QPixmap veiled(const QSize& size, const QColor& color) const;
};

// Gives the button the resource picture ":" + name and, when it exists, its
// twin with "Pressed" before the extension for the pressed look. A missing
// picture leaves the button as it was.
void setButtonImage(ImagePushButton* button, const QString& name);
