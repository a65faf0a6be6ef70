#pragma once
// OVAboutWindow: the About dialog: the application's logo, name, version and
// copyright over a vertical two-colour gradient that the dialog paints
// itself. The main window fills and shows it.

#include <QColor>
#include <QDialog>
#include <memory>

class QHBoxLayout;
class QLabel;
class QPixmap;
class QVBoxLayout;

namespace Ui {
struct OVAboutWindow {
    QHBoxLayout* horizontalLayout = nullptr;
    QLabel* iconLabel = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* appNameLabel = nullptr;
    QLabel* versionLabel = nullptr;
    QLabel* copyrightLabel = nullptr;

    void setupUi(QDialog* dialog);
};
}  // namespace Ui

class OVAboutWindow : public QDialog {
    Q_OBJECT

public:
    explicit OVAboutWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~OVAboutWindow() override;

    Ui::OVAboutWindow* form() const { return form_.get(); }

    // Shows the logo in the logo label, scaled down to fit when it is at
    // least as large as the label both ways, and fixes the window's size.
    void setLogo(const QPixmap& pixmap);

    // The gradient's colours at the top and at the bottom edge.
    QColor topColor;
    QColor bottomColor;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<Ui::OVAboutWindow> form_;
};
