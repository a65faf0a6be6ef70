/*
 * Builds the preferences window by hand and saves its one setting. The constructor has setupUi
 * create the widgets inside the dialog and connect them by name, and each click then writes the
 * box's new state to QSettings.
 */
#include "app/prefs_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSettings>
#include <QSpacerItem>
#include <QVBoxLayout>

void Ui::PrefsDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("PrefsDialog"));
    dialog->resize(287, 95);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    generateThumbsCheckbox = new QCheckBox(dialog);
    generateThumbsCheckbox->setObjectName(QStringLiteral("generateThumbsCheckbox"));
    verticalLayout->addWidget(generateThumbsCheckbox);
    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);
    retranslateUi(dialog);
    // Finds the click slot by the pattern on_<object name>_<signal>, so the check box must exist
    // and carry its object name by now.
    QMetaObject::connectSlotsByName(dialog);
}

void Ui::PrefsDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("PrefsDialog", "Preferences"));
    generateThumbsCheckbox->setText(QCoreApplication::translate("PrefsDialog", "Generate thumbnail images"));
}

PrefsDialog::PrefsDialog(QWidget* parent) : QDialog(parent), ui(new Ui::PrefsDialog)
{
    ui->setupUi(this);
}

PrefsDialog::~PrefsDialog()
{
    // Frees only the struct of pointers; the widgets are the dialog's children and go with it.
    delete ui;
}

void PrefsDialog::on_generateThumbsCheckbox_clicked()
{
    QSettings().setValue(QStringLiteral("GenerateThumbnails"), ui->generateThumbsCheckbox->isChecked());
}
