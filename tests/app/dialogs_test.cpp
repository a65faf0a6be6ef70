/*
 * Builds the about window and the license dialog as real widgets and reads back what they show
 * through form(), findChild and a grabbed image. Each case works on its own widget, so nothing set
 * by one pass reaches the next. The dialog is driven by clicking its buttons, without an event
 * loop.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTextBrowser>

#include "app/about_window.h"
#include "app/license_dialog.h"

// The label is 128 by 96, and a logo shrinks only if neither side is smaller than the label's.
// 256x128 is limited by its width, factor 0.5, giving 128x64; 512x512 is limited by its height,
// giving 96x96.
TEST(AboutWindow, LogoIsScaledDownOnlyWhenItCoversTheLabel)
{
    struct Case {
        QSize logo, shown;
    } cases[] = {
        {{512, 512}, {96, 96}},
        {{100, 50}, {100, 50}},   // narrower than the label: as it is
        {{200, 80}, {200, 80}},   // lower than the label: as it is
        {{256, 128}, {128, 64}},
        {{128, 96}, {128, 96}},
    };
    for (const auto& c : cases) {
        OVAboutWindow window;
        window.form()->iconLabel->setFixedSize(128, 96);
        QPixmap logo(c.logo);
        logo.fill(Qt::red);
        window.setLogo(logo);
        EXPECT_EQ(window.form()->iconLabel->pixmap(Qt::ReturnByValue).size(), c.shown) << c.logo.width();
        // Equal limits mean the user cannot resize the window, even after the logo has changed.
        EXPECT_EQ(window.minimumSize(), window.maximumSize());
    }
}

TEST(AboutWindow, PaintsItsGradientFromTopToBottomEdge)
{
    OVAboutWindow window;
    window.topColor = Qt::black;
    window.bottomColor = QColor(153, 153, 153);
    window.form()->appNameLabel->setText("Lumiret 2");
    QImage image = window.grab().toImage();
    // Keeps the top, middle and bottom rows apart and stops before pixels of an empty image are
    // read.
    ASSERT_GT(image.height(), 10);
    for (int x : {0, image.width() / 2, image.width() - 1}) {
        EXPECT_EQ(QColor(image.pixel(x, 0)), QColor(Qt::black)) << x;
        EXPECT_EQ(QColor(image.pixel(x, image.height() - 1)), QColor(153, 153, 153)) << x;
    }
    // Halfway from 0 to 153 is about 76; the wide bounds allow for rounding yet fail a flat fill
    // in either end colour.
    QColor middle(image.pixel(image.width() - 1, image.height() / 2));
    EXPECT_GT(middle.red(), 40);
    EXPECT_LT(middle.red(), 115);
}

TEST(AboutWindow, FormHasItsNamedLabels)
{
    OVAboutWindow window;
    for (const char* name : {"iconLabel", "appNameLabel", "versionLabel", "copyrightLabel"})
        EXPECT_NE(window.findChild<QLabel*>(name), nullptr) << name;
    EXPECT_EQ(window.form()->appNameLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(window.form()->copyrightLabel->textFormat(), Qt::RichText);
    EXPECT_TRUE(window.form()->appNameLabel->font().bold());
}

TEST(LicenseDialog, AgreeAcceptsAndDisagreeRejects)
{
    for (bool agree : {false, true}) {
        OVLicenseDialog dialog(QStringLiteral("<b>terms</b>"));
        EXPECT_EQ(dialog.objectName(), "OVLicenseDialog");
        EXPECT_EQ(dialog.windowTitle(), "License Agreement");
        EXPECT_EQ(dialog.size(), QSize(494, 300));
        EXPECT_EQ(dialog.form()->textBrowser->toPlainText(), "<b>terms</b>");  // shown as text
        EXPECT_EQ(dialog.form()->label->text(),
                  "If you agree to the terms of this license, press \"Agree\" to continue. If you do not agree, "
                  "press \"Disagree\".");
        QDialogButtonBox* box = dialog.form()->buttonBox;
        ASSERT_EQ(box->buttons().size(), 2);
        QAbstractButton* disagree = nullptr;
        QAbstractButton* agreeButton = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == "Disagree")
                disagree = b;
            if (b->text() == "Agree")
                agreeButton = b;
        }
        ASSERT_TRUE(disagree && agreeButton);
        EXPECT_EQ(box->buttonRole(disagree), QDialogButtonBox::RejectRole);
        EXPECT_EQ(box->buttonRole(agreeButton), QDialogButtonBox::AcceptRole);
        // Without this the visibility check below would pass even if the click did nothing.
        dialog.show();
        (agree ? agreeButton : disagree)->click();
        // An unfinished dialog also reports Rejected, so in the disagree pass it is the visibility
        // check that proves the click closed it.
        EXPECT_EQ(dialog.result(), agree ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_FALSE(dialog.isVisible());
    }
}
