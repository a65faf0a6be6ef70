#pragma once
// Small pieces shared by the window's views: the card list's tree view that
// a click empties of its selection, the text of a byte count, and a thin
// rectangular frame.

#include <QColor>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QTreeView>
#include <cstdint>

class DeselectableTreeView : public QTreeView {
    Q_OBJECT
public:
    using QTreeView::QTreeView;

signals:
    // Emitted before the base class handles the double click.
    void doubleClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// A byte count as the views show it: steps of 1000, at most one fraction
// digit, in the user's locale; a negative count as the plain number.
QString sizeText(qint64 bytes);

// The outline of the rectangle moved one pixel inwards on every side, with a
// solid 2-pixel pen of the colour and no fill.
void drawFrame(QPainter& painter, const QRect& rect, const QColor& color);
