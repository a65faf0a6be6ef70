#pragma once
// LUZoomWidget: the tool bar's zoom control. The window puts a three-step
// slider with a transparent groove into it; the widget paints the track the
// user sees, from a small frame symbol on the left to a large one on the
// right.

#include <QWidget>

class LUZoomWidget : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};
