/*
 * Builds the About dialog and paints its background. The constructor has setupUi create the
 * widgets, the owner fills the labels through form(), and setLogo then puts in the picture and
 * freezes the window's size. Fill the text labels before calling setLogo, because later text no
 * longer changes that size.
 */
#include "app/about_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <cmath>

// The labels are children of the dialog, which deletes them; the form struct holds bare pointers
// and frees nothing. The two expanding spacers share the spare height equally and so keep the
// three text lines vertically centred.
void Ui::OVAboutWindow::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("OVAboutWindow"));
    dialog->resize(523, 219);
    horizontalLayout = new QHBoxLayout(dialog);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(40, 8, 40, 8);
    iconLabel = new QLabel(dialog);
    iconLabel->setObjectName(QStringLiteral("iconLabel"));
    iconLabel->setMinimumSize(QSize(180, 180));
    iconLabel->setMaximumSize(QSize(180, 180));
    iconLabel->setAlignment(Qt::AlignCenter);
    horizontalLayout->addWidget(iconLabel);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    appNameLabel = new QLabel(dialog);
    appNameLabel->setObjectName(QStringLiteral("appNameLabel"));
    QFont bold = appNameLabel->font();
    bold.setBold(true);
    bold.setWeight(75);
    appNameLabel->setFont(bold);
    appNameLabel->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(appNameLabel);
    versionLabel = new QLabel(dialog);
    versionLabel->setObjectName(QStringLiteral("versionLabel"));
    versionLabel->setTextFormat(Qt::PlainText);
    verticalLayout->addWidget(versionLabel);
    copyrightLabel = new QLabel(dialog);
    copyrightLabel->setObjectName(QStringLiteral("copyrightLabel"));
    copyrightLabel->setTextFormat(Qt::RichText);
    verticalLayout->addWidget(copyrightLabel);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout->addLayout(verticalLayout);
}

OVAboutWindow::OVAboutWindow(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), form_(std::make_unique<Ui::OVAboutWindow>())
{
    form_->setupUi(this);
}

OVAboutWindow::~OVAboutWindow() = default;

void OVAboutWindow::setLogo(const QPixmap& pixmap)
{
    // The label's minimum and maximum are both 180x180, so W and H are 180 even before the dialog
    // is first shown.
    QLabel* label = form_->iconLabel;
    const int w = pixmap.width(), h = pixmap.height();
    const int W = label->width(), H = label->height();
    QSize target(w, h);
    // A picture smaller than the label in either direction is shown as it is.
    if (!(w == W && h == H) && w >= W && h >= H) {
        // The side that overshoots more sets the factor, so both fit. A 360x180 picture gives rh =
        // 1 and rw = 2, hence s = 0.5 and a target of 180x90.
        double rh = static_cast<double>(h) / H;
        double rw = static_cast<double>(w) / W;
        double s = rh > rw ? 1.0 / rh : 1.0 / rw;
        target = QSize(static_cast<int>(std::ceil(w * s)), static_cast<int>(std::ceil(h * s)));
    }
    label->setPixmap(pixmap.isNull() ? pixmap
                                     : pixmap.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // The hint is taken with the new picture in place; measured earlier, it would miss the
    // picture's size.
    setFixedSize(sizeHint());
    adjustSize();
}

void OVAboutWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The gradient ends on the last pixel row: a height of 219 runs it from 0 to 218.
    QLinearGradient gradient(0, 0, 0, height() - 1);
    gradient.setColorAt(0, topColor);
    gradient.setColorAt(1, bottomColor);
    painter.fillRect(QRect(0, 0, width(), height()), gradient);
}
