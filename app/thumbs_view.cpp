/*
 * Shows pixmaps in a scrolling grid and lets the user tick them by click or Ctrl+A. The view's
 * item list fixes both grid order and index, while the scene does the drawing and hit testing.
 * Each item holds its own tick; the view caches the total in checkedCount, which is brought up to
 * date before selectionChanged goes out, so a slot can read it. Appending, clearing and resizing
 * run the layout again.
 */
#include "app/thumbs_view.h"

#include <QGraphicsScene>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <algorithm>

#include "app/app_resources.h"
#include "app/platform_glue.h"

namespace {

// Kept for the life of the program; never destroyed, so it cannot outlive
// the application object it needs.
const QPixmap& checkMark()
{
    static const QPixmap* mark = new QPixmap(QStringLiteral(":thumbCheck.png"));
    return *mark;
}

}  // namespace

MyGraphicsPixmapItem::MyGraphicsPixmapItem(const QPixmap& pixmap, ThumbsView* view_)
    : QGraphicsPixmapItem(pixmap), view(view_)
{
}

void MyGraphicsPixmapItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget)
{
    QGraphicsPixmapItem::paint(painter, option, widget);
    if (!checked)
        return;
    // The coordinates are inclusive: for a 100 by 80 rectangle at the origin, x2 is 99 and y2 is
    // 79. The frame below then becomes a 98 by 78 rectangle at 1, 1, whose 2-pixel pen covers 0 to
    // 100 across and stays inside the item.
    const QRect r = option->rect;
    // SourceAtop with half-transparent white fades the picture but keeps the alpha already there.
    // The restore brings back the normal mode for the frame and the mark.
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter->fillRect(r, QColor(255, 255, 255, 127));
    painter->restore();
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(QBrush(Qt::black), 2.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    int x1, y1, x2, y2;
    r.getCoords(&x1, &y1, &x2, &y2);
    painter->drawRect(QRect(x1 + 1, y1 + 1, x2 - x1 - 1, y2 - y1 - 1));
    const QPixmap& mark = checkMark();
    painter->drawPixmap(x2 - mark.width() - 4, y2 - mark.height() - 4, mark);
}

void MyGraphicsPixmapItem::mousePressEvent(QGraphicsSceneMouseEvent*)
{
    checked = !checked;
    update();
    view->recount();
    Q_EMIT view->selectionChanged();
}

ThumbsView::ThumbsView(QWidget* parent) : QGraphicsView(parent)
{
    initAppResources();
    auto* scene = new QGraphicsScene(this);
    scene->setBackgroundBrush(QBrush(QPixmap(QStringLiteral(":headerBackgroundLight.png"))));
    setScene(scene);
}

// The scene is a child of this view and deletes the items it still holds, so nothing is freed
// here.
ThumbsView::~ThumbsView() = default;

void ThumbsView::appendItem(const QPixmap& pixmap)
{
    auto* item = new MyGraphicsPixmapItem(pixmap, this);
    items.push_back(item);
    scene()->addItem(item);
    layoutItems();
}

void ThumbsView::setItemPixmap(int index, const QPixmap& pixmap)
{
    if (index < 0 || index >= static_cast<int>(items.size()))
        return;
    MyGraphicsPixmapItem* item = items[index];
    item->setPixmap(pixmap);
    // The offset moves the picture inside its cell while pos() stays the cell's corner, so
    // layoutItems can ignore picture sizes.
    item->setOffset(OV::fitCentered(QRect(QPoint(0, 0), pixmap.size()), QRect(QPoint(0, 0), cellSize)).topLeft());
    // Covers the whole cell, since the new picture may fill less of it than the old one.
    scene()->update(QRectF(item->pos(), QSizeF(cellSize)));
}

void ThumbsView::clear()
{
    for (MyGraphicsPixmapItem* item : items) {
        // Removing an item hands its ownership back from the scene, hence the delete that follows.
        scene()->removeItem(item);
        delete item;
    }
    items.clear();
    checkedCount = 0;
    layoutItems();
}

void ThumbsView::layoutItems()
{
    const size_t n = items.size();
    if (n == 0)
        return;
    const int vw = viewport()->width();
    const int vh = viewport()->height();
    const int cw = cellSize.width();
    const int ch = cellSize.height();
    const double columns = static_cast<double>(vw - 8) / static_cast<double>(cw + 8);
    // The negated test also turns away NaN.
    if (!(columns >= 1))
        return;
    const auto c = static_cast<unsigned>(columns);
    int x = 8, y = 8;
    for (MyGraphicsPixmapItem* item : items) {
        item->setPos(x, y);
        // Wraps when a further cell and its margin would not fit, which gives the same column
        // count as c. With a width of 500 and 100-wide cells, c is 492 / 108 cut to 4; x runs 8,
        // 116, 224, 332, and at 332 the sum 548 exceeds 500.
        if (x + 2 * (cw + 8) > vw) {
            x = 8;
            y += ch + 8;
        } else {
            x += cw + 8;
        }
    }
    const uint32_t rows = static_cast<uint32_t>(n / c + (n % c ? 1 : 0));
    const uint32_t width = c * static_cast<uint32_t>(cw + 8) + 8;
    const uint32_t height = rows * static_cast<uint32_t>(ch + 8) + 8;
    // At least the viewport's height, so a short grid starts at the top instead of being centred
    // vertically.
    scene()->setSceneRect(0, 0, width, std::max<qreal>(vh, height));
}

std::vector<unsigned> ThumbsView::checkedIndexes() const
{
    std::vector<unsigned> out;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i]->checked)
            out.push_back(static_cast<unsigned>(i));
    return out;
}

void ThumbsView::recount()
{
    checkedCount = static_cast<int>(std::count_if(items.begin(), items.end(), [](auto* i) { return i->checked; }));
}

void ThumbsView::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    layoutItems();
}

void ThumbsView::keyPressEvent(QKeyEvent* event)
{
    // Ticks everything with one signal at the end, not one per item.
    if (event->key() == Qt::Key_A && (event->modifiers() & Qt::ControlModifier)) {
        for (MyGraphicsPixmapItem* item : items) {
            item->checked = true;
            item->update();
        }
        checkedCount = static_cast<int>(items.size());
        Q_EMIT selectionChanged();
    }
}
