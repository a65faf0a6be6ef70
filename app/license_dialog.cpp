/*
 * Builds the licence dialog in code: setupUi creates the widgets under the dialog, sets their
 * texts and wires the buttons to accept and reject, then the constructor fills in the licence. The
 * form only points to the widgets; Qt's parent ownership deletes them with the dialog.
 */
#include "app/license_dialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

void Ui::OVLicenseDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("OVLicenseDialog"));
    dialog->resize(494, 300);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    textBrowser = new QTextBrowser(dialog);
    textBrowser->setObjectName(QStringLiteral("textBrowser"));
    verticalLayout->addWidget(textBrowser);
    label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("label"));
    label->setWordWrap(true);
    verticalLayout->addWidget(label);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    verticalLayout->addWidget(buttonBox);

    // Needs label to exist already. The buttons get their captions below, so a later call to
    // retranslateUi does not change those.
    retranslateUi(dialog);
    buttonBox->addButton(QCoreApplication::translate("QDialog", "Disagree"), QDialogButtonBox::RejectRole);
    buttonBox->addButton(QCoreApplication::translate("QDialog", "Agree"), QDialogButtonBox::AcceptRole);
    // The roles given above decide the signal: AcceptRole raises accepted, RejectRole raises
    // rejected.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

void Ui::OVLicenseDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("OVLicenseDialog", "License Agreement"));
    label->setText(QCoreApplication::translate(
        "OVLicenseDialog",
        "If you agree to the terms of this license, press \"Agree\" to continue. If you do not agree, press "
        "\"Disagree\"."));
}

OVLicenseDialog::OVLicenseDialog(const QString& text, QWidget* parent)
    : QDialog(parent), form_(std::make_unique<Ui::OVLicenseDialog>())
{
    form_->setupUi(this);
    // Set as plain text so that angle brackets in the licence are shown and not read as markup.
    form_->textBrowser->setPlainText(text);
}

OVLicenseDialog::~OVLicenseDialog() = default;
