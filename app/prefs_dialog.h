#pragma once
// PrefsDialog: the preferences window. One check box, "GenerateThumbnails";
// every click stores the new state at once, there is no OK or Cancel.

#include <QDialog>
#include <memory>

class QCheckBox;
class QSpacerItem;
class QVBoxLayout;

namespace Ui {
struct PrefsDialog {
    QVBoxLayout* verticalLayout = nullptr;
    QCheckBox* generateThumbsCheckbox = nullptr;
    QSpacerItem* verticalSpacer = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
}  // namespace Ui

class PrefsDialog : public QDialog {
    Q_OBJECT

public:
    explicit PrefsDialog(QWidget* parent = nullptr);
    ~PrefsDialog() override;

    Ui::PrefsDialog* ui;

public slots:
    void on_generateThumbsCheckbox_clicked();
};
