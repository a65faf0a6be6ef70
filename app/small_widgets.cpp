/*
 * Gives the views a tree that drops its selection before handling a press, and their byte texts
 * and frames.
 */
#include "app/small_widgets.h"

#include <QPen>

#include "utility/number_formatter.h"

void DeselectableTreeView::mousePressEvent(QMouseEvent* event)
{
    clearSelection();
    QTreeView::mousePressEvent(event);
}

void DeselectableTreeView::mouseDoubleClickEvent(QMouseEvent* event)
{
    Q_EMIT doubleClicked();
    QTreeView::mouseDoubleClickEvent(event);
}

QString sizeText(qint64 bytes)
{
    // The cast below would turn -1 into 18446744073709551615.
    if (bytes < 0)
        return QString::number(bytes);
    orvane::NumberFormatter formatter;
    return QString::fromStdString(formatter.byteCountString(static_cast<uint64_t>(bytes), 0, 1));
}

void drawFrame(QPainter& painter, const QRect& rect, const QColor& color)
{
    painter.setBrush(Qt::NoBrush);
    // The pen reaches one pixel to either side of its line, so the inset keeps the stroke within
    // rect.
    painter.setPen(QPen(QBrush(color, Qt::SolidPattern), 2.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    QRect inner;
    inner.setCoords(rect.left() + 1, rect.top() + 1, rect.right() - 1, rect.bottom() - 1);
    painter.drawRect(inner);
}
