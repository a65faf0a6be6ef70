/*
 * Shows files as rows of picture and details in a graphics scene, where a click toggles a row and
 * Ctrl+A checks them all. Row i is spread over five parallel vectors (rowRects, pixmapItems,
 * textItems, infos, checkedBits), which must grow and empty together. appendRow creates the items
 * and layoutRows places them, again after each resize; setRowPreview can replace picture and
 * details later. updateRowColors turns the checked bits into brushes and a count.
 */
#include "app/list_view.h"

#include <QCoreApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPen>
#include <algorithm>

#include "app/app_resources.h"
#include "app/platform_glue.h"
#include "app/small_widgets.h"

ListView::ListView(QWidget* parent) : QGraphicsView(parent)
{
    initAppResources();
    auto* scene = new QGraphicsScene(this);
    setScene(scene);
    setBackgroundBrush(QBrush(QPixmap(QStringLiteral(":headerBackgroundLight.png"))));
}

ListView::~ListView() = default;

void ListView::appendRow(const QPixmap& pixmap, const ListItemInfo& info)
{
    // The size before the push is the new row's index, so the stripes match those of
    // updateRowColors: the third row has index 2 and gets the even brush.
    const bool even = rowRects.size() % 2 == 0;
    QGraphicsRectItem* rect = scene()->addRect(QRectF(), QPen(Qt::NoPen), even ? rowBrushEven : rowBrushOdd);
    rowRects.push_back(rect);
    pixmapItems.push_back(scene()->addPixmap(pixmap));
    infos.push_back(info);
    QGraphicsSimpleTextItem* text = scene()->addSimpleText(infoText(info));
    text->setBrush(textBrush);
    textItems.push_back(text);
    checkedBits.push_back(false);
    layoutRows();
}

void ListView::setRowPreview(int index, const QPixmap& pixmap, const ImageInfo& info)
{
    // A preview for a row that no longer exists, for example after clear, is ignored.
    if (index < 0 || index >= static_cast<int>(pixmapItems.size()))
        return;
    QGraphicsPixmapItem* item = pixmapItems[index];
    item->setPixmap(pixmap);
    infos[index].info = info;
    textItems[index]->setText(infoText(infos[index]));
    // The offset places the picture within its cell while the item's position stays the cell's
    // corner, so layoutRows can move rows without knowing picture sizes.
    item->setOffset(OV::fitCentered(QRect(QPoint(0, 0), pixmap.size()), QRect(QPoint(0, 0), cellSize)).topLeft());
    scene()->update(QRectF(item->pos(), QSizeF(cellSize)));
}

void ListView::clear()
{
    for (size_t i = 0; i < pixmapItems.size(); ++i) {
        for (QGraphicsItem* item : {static_cast<QGraphicsItem*>(pixmapItems[i]), static_cast<QGraphicsItem*>(textItems[i]),
                                    static_cast<QGraphicsItem*>(rowRects[i])}) {
            // removeItem hands ownership back to the caller, so the item must be deleted here.
            scene()->removeItem(item);
            delete item;
        }
    }
    pixmapItems.clear();
    textItems.clear();
    rowRects.clear();
    checkedBits.clear();
    infos.clear();
    checkedCount = 0;
    layoutRows();
}

void ListView::layoutRows()
{
    const size_t n = rowRects.size();
    if (n == 0)
        return;
    const int vw = viewport()->width();
    const int vh = viewport()->height();
    const int cw = cellSize.width();
    // The cell plus 8 pixels above and below. With a cell 100 high, row 2 starts at 232 and its
    // picture at 240.
    const int rh = cellSize.height() + 16;
    for (size_t i = 0; i < n; ++i) {
        const int y = static_cast<int>(i) * rh;
        rowRects[i]->setRect(0, y, vw, rh);
        pixmapItems[i]->setPos(8, y + 8);
        textItems[i]->setPos(cw + 16, y + 8);
    }
    const uint32_t height = static_cast<uint32_t>(n) * static_cast<uint32_t>(rh);
    // At least the viewport's height, since a view by default centres a smaller scene and a short
    // list would float in the middle.
    scene()->setSceneRect(0, 0, vw, std::max<qreal>(height, vh));
}

void ListView::updateRowColors(bool silent)
{
    // Counted afresh from checkedBits, so a caller needs to change only the bits beforehand.
    checkedCount = 0;
    for (size_t i = 0; i < rowRects.size(); ++i) {
        if (checkedBits[i]) {
            ++checkedCount;
            rowRects[i]->setBrush(checkedRowBrush);
            textItems[i]->setBrush(checkedTextBrush);
        } else {
            rowRects[i]->setBrush(i % 2 == 0 ? rowBrushEven : rowBrushOdd);
            textItems[i]->setBrush(textBrush);
        }
    }
    if (!silent)
        Q_EMIT selectionChanged();
}

QString ListView::infoText(const ListItemInfo& r)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("QObject", text, "list view"); };
    QStringList lines;
    lines << tr("Filename: %1").arg(r.fileName);
    lines << tr("Size: %1").arg(sizeText(r.size));
    if (r.info.width < 1 || r.info.height < 1)
        lines << tr("Dimensions: N/A");
    else
        lines << tr("Dimensions: %1 x %2").arg(r.info.width).arg(r.info.height);
    if (r.info.date.isNull())
        lines << tr("Date: N/A");
    else
        lines << tr("Date: %1").arg(QLocale::system().toString(r.info.date, QLocale::ShortFormat));
    return lines.join(QLatin1Char('\n'));
}

std::vector<unsigned> ListView::checkedIndexes() const
{
    std::vector<unsigned> out;
    for (size_t i = 0; i < checkedBits.size(); ++i)
        if (checkedBits[i])
            out.push_back(static_cast<unsigned>(i));
    return out;
}

void ListView::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    layoutRows();
}

void ListView::mousePressEvent(QMouseEvent* event)
{
    // Takes the scroll position into account. The row items themselves stay at the scene's origin,
    // so their rectangles are already in scene coordinates.
    const QPointF at = mapToScene(event->localPos().toPoint());
    for (size_t i = 0; i < rowRects.size(); ++i) {
        if (rowRects[i]->rect().contains(at)) {
            checkedBits[i] = !checkedBits[i];
            updateRowColors(false);
            // Neighbouring rows share an edge that QRectF counts as inside both; returning here
            // toggles only the upper one.
            return;
        }
    }
}

void ListView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_A && (event->modifiers() & Qt::ControlModifier)) {
        std::fill(checkedBits.begin(), checkedBits.end(), true);
        checkedCount = static_cast<int>(checkedBits.size());
        // Silent, because the signal is emitted just below and would otherwise go out twice.
        updateRowColors(true);
        Q_EMIT selectionChanged();
    }
}
