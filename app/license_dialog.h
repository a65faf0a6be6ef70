#pragma once
// OVLicenseDialog: shows the licence agreement as plain text with "Disagree"
// (rejects) and "Agree" (accepts).

#include <QDialog>
#include <memory>

class QDialogButtonBox;
class QLabel;
class QTextBrowser;
class QVBoxLayout;

namespace Ui {
struct OVLicenseDialog {
    QVBoxLayout* verticalLayout = nullptr;
    QTextBrowser* textBrowser = nullptr;
    QLabel* label = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
}  // namespace Ui

class OVLicenseDialog : public QDialog {
    Q_OBJECT

public:
    explicit OVLicenseDialog(const QString& text = QString(), QWidget* parent = nullptr);
    ~OVLicenseDialog() override;

    Ui::OVLicenseDialog* form() const { return form_.get(); }

private:
    std::unique_ptr<Ui::OVLicenseDialog> form_;
};
