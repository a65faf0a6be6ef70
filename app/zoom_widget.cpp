/*
 * Paints the zoom control's background: two frame symbols and the line between them, laid out
 * afresh from the widget's current size.
 */
#include "app/zoom_widget.h"

#include <QPainter>

#include "app/platform_glue.h"
#include "app/small_widgets.h"

void LUZoomWidget::paintEvent(QPaintEvent* event)
{
    const QRect w(0, 0, width(), height());
    QRect small = OV::fitCentered(QRect(0, 0, 8, 6), w);
    small.moveLeft(0);
    QRect large = OV::fitCentered(QRect(0, 0, 14, 10), w);
    large.moveLeft(width() - 14);
    // The helper centres vertically; moveLeft then sets the horizontal place. At a width of 100
    // the track is asked for as 72 wide from 11, leaving 3 pixels to each symbol.
    QRect track = OV::fitCentered(QRect(0, 0, width() - 28, 2), w);
    track.moveLeft(11);

    QPainter painter(this);
    drawFrame(painter, small, QColor(130, 130, 130));
    drawFrame(painter, large, QColor(130, 130, 130));
    painter.fillRect(track, QColor(160, 160, 160));
    painter.end();
    QWidget::paintEvent(event);
}
