#pragma once
// ListView: the found images one per row, each with its picture at
// thumbnail size and four lines of details; a click ticks or unticks a row,
// ticked rows are green. Row i is entry i of the window's image list.

#include <QBrush>
#include <QGraphicsView>
#include <QSize>
#include <vector>

#include "app/thumber.h"

class QGraphicsPixmapItem;
class QGraphicsRectItem;
class QGraphicsSimpleTextItem;

struct ListItemInfo {
    QString fileName;
    qint64 size = 0;
    ImageInfo info;
};

class ListView : public QGraphicsView {
    Q_OBJECT
public:
    explicit ListView(QWidget* parent = nullptr);
    ~ListView() override;

    void appendRow(const QPixmap& pixmap, const ListItemInfo& info);
    // Replaces the row's picture and its image details; nothing for an
    // index outside the rows.
    void setRowPreview(int index, const QPixmap& pixmap, const ImageInfo& info);
    void clear();
    void layoutRows();
    // Paints every row by its tick and recounts; emits selectionChanged
    // unless silent.
    void updateRowColors(bool silent);
    static QString infoText(const ListItemInfo& info);
    std::vector<unsigned> checkedIndexes() const;

    QSize cellSize{-1, -1};
    std::vector<QGraphicsPixmapItem*> pixmapItems;
    std::vector<QGraphicsSimpleTextItem*> textItems;
    std::vector<QGraphicsRectItem*> rowRects;
    std::vector<bool> checkedBits;
    std::vector<ListItemInfo> infos;
    int checkedCount = 0;
    QBrush rowBrushEven{Qt::NoBrush};
    QBrush rowBrushOdd{QColor(0, 0, 0, 10), Qt::SolidPattern};
    QBrush checkedRowBrush{QColor(59, 178, 0), Qt::SolidPattern};
    QBrush checkedTextBrush{Qt::white, Qt::SolidPattern};
    QBrush textBrush{Qt::black, Qt::SolidPattern};

signals:
    void selectionChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
