#pragma once
// ThumbsView: the found images as a grid of thumbnails that the user ticks
// with a click. Item i is entry i of the window's image list.

#include <QGraphicsPixmapItem>
#include <QGraphicsView>
#include <QSize>
#include <vector>

class ThumbsView;

class MyGraphicsPixmapItem : public QGraphicsPixmapItem {
public:
    MyGraphicsPixmapItem(const QPixmap& pixmap, ThumbsView* view);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    bool checked = false;
    ThumbsView* view;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
};

class ThumbsView : public QGraphicsView {
    Q_OBJECT
public:
    explicit ThumbsView(QWidget* parent = nullptr);
    ~ThumbsView() override;

    void appendItem(const QPixmap& pixmap);
    // Replaces the item's picture, centred in its cell; nothing for an index
    // outside the grid.
    void setItemPixmap(int index, const QPixmap& pixmap);
    void clear();
    void layoutItems();
    std::vector<unsigned> checkedIndexes() const;
    // Counts the ticked items again.
    void recount();

    QSize cellSize{-1, -1};
    std::vector<MyGraphicsPixmapItem*> items;
    int checkedCount = 0;

signals:
    void selectionChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    friend class MyGraphicsPixmapItem;
};
