// The window's image views and buttons, without a window: the image push
// button, the thumbnail grid, the list view, the zoom widget and the card
// list's tree view.
#include <QApplication>
#include <QFontMetrics>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QSignalSpy>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "app/image_push_button.h"
#include "app/list_view.h"
#include "app/small_widgets.h"
#include "app/thumbs_view.h"
#include "app/zoom_widget.h"

namespace {

// Collects debug lines while it exists.
class DebugLines {
public:
    // Qt takes a plain function pointer as handler, so the lambda cannot capture and reaches the
    // list through the static pointer. Only one object may therefore exist at a time; a second
    // would empty the first one's lines.
    DebugLines()
    {
        lines_ = &store_;
        store_.clear();
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
            // Messages of other types are dropped while the object lives, since the previous
            // handler is not called from here.
            if (type == QtDebugMsg && lines_)
                lines_->append(m);
        });
    }
    // The old handler goes back first, so later messages no longer come to this one when the
    // pointer is cleared.
    ~DebugLines()
    {
        qInstallMessageHandler(previous_);
        lines_ = nullptr;
    }
    QStringList lines() const { return store_; }

private:
    // Outlives each object, which is why the constructor clears it before collecting.
    static inline QStringList store_;
    static inline QStringList* lines_ = nullptr;
    QtMessageHandler previous_;
};

QColor centreOfPicture(QWidget& w)
{
    QImage shot = w.grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2);
}

// A point where both pictures are opaque, nearest the top of the middle
// column, so that a grab shows the picture's own colour there.
QPoint opaqueInBoth(const QString& a, const QString& b)
{
    // The colon makes Qt read from the compiled-in resources. The loops follow the first picture's
    // size, so both pictures are expected to have the same one.
    const QImage first(":" + a), second(":" + b);
    for (int y = 0; y < first.height(); ++y)
        for (int dx = 0; dx < first.width() / 2; ++dx)
            for (int x : {first.width() / 2 - dx, first.width() / 2 + dx})
                if (x >= 0 && x < first.width() && qAlpha(first.pixel(x, y)) == 255 &&
                    qAlpha(second.pixel(x, y)) == 255)
                    return QPoint(x, y);
    // Reached when no pixel is opaque in both, or when the first picture did not load and has
    // height 0. The caller checks x for this.
    return QPoint(-1, -1);
}

QColor resourceColor(const QString& name, QPoint at)
{
    return QImage(":" + name).pixelColor(at);
}

// The fill matters even for a test picture, because a new QPixmap starts with undefined contents.
QPixmap solid(int w, int h, QColor color = Qt::darkCyan)
{
    QPixmap p(w, h);
    p.fill(color);
    return p;
}

}  // namespace

TEST(ImagePushButton, PicturesTwinsAndSizes)
{
    ImagePushButton button;
    {
        DebugLines debug;
        setButtonImage(&button, "scan.png");
        EXPECT_TRUE(debug.lines().isEmpty()) << debug.lines().join("|").toStdString();
    }
    // scan.png comes with a pressed twin, scanPressed.png, so the button has no need to make a
    // darkened picture itself.
    EXPECT_FALSE(button.synthesizePressed);
    EXPECT_EQ(button.iconSize(), QSize(32, 32));
    EXPECT_EQ(button.sizeHint(), QSize(32, 32));  // no text: the picture's size
    button.resize(button.sizeHint());

    // Where the picture is opaque, the button shows the picture's colour.
    const QPoint at = opaqueInBoth("scan.png", "scanPressed.png");
    ASSERT_GE(at.x(), 0);
    // Each call paints the button anew, so the colour follows the state set just before it.
    auto top = [&] { return button.grab().toImage().pixelColor(at); };
    EXPECT_EQ(top(), resourceColor("scan.png", at));
    button.setDown(true);
    EXPECT_EQ(top(), resourceColor("scanPressed.png", at));
    // Guards the two checks above: were the colours equal at this point, they would pass even if
    // the button ignored being pressed.
    EXPECT_NE(resourceColor("scan.png", at), resourceColor("scanPressed.png", at));
    button.setDown(false);

    // A missing picture: one debug line, the old picture stays.
    qint64 before = button.icon().cacheKey();
    {
        DebugLines debug;
        setButtonImage(&button, "nothing.png");
        // Exactly one line, so a missing main picture does not also bring a complaint about its
        // pressed twin.
        EXPECT_EQ(debug.lines(), QStringList({"nothing.png not found"}));
    }
    EXPECT_EQ(button.icon().cacheKey(), before);

    // With a text wider than the picture: as wide as the text, the picture
    // above it with 2 pixels between.
    button.setText("Secure Format");
    // Has to match the font the button measures with, or the expected sizes below would be off.
    QFont font = QApplication::font();
    font.setPointSize(11);
    QSize text = QFontMetrics(font).boundingRect("Secure Format").size();
    // The ink box can be narrower than the advance width, which includes the space after the last
    // letter, so the larger of the two is expected.
    text.setWidth(std::max(text.width(), QFontMetrics(font).horizontalAdvance("Secure Format")));
    // Makes sure the width below comes from the text; with a narrower caption the 32 pixel picture
    // would decide it.
    ASSERT_GT(text.width(), 32);
    EXPECT_EQ(button.sizeHint(), QSize(text.width(), 32 + text.height() + 2));
    // The caption is as wide as the run of its letters, whose last one
    // can reach past the ink's box.
    for (const char* caption : {"Deselect All", "Select All", "Format", "Test", "Scan", "Recover", "Done"}) {
        button.setText(caption);
        EXPECT_GE(button.sizeHint().width(), QFontMetrics(font).horizontalAdvance(caption)) << caption;
    }
}

TEST(ImagePushButton, SynthesizedLooksVeilOnlyThePicture)
{
    ImagePushButton button;
    // The left half is opaque blue and the right half transparent, so one grab shows both what the
    // veil changes and what it must leave alone.
    QPixmap picture(20, 20);
    picture.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the picture is handed to the icon.
        QPainter p(&picture);
        p.fillRect(0, 0, 10, 20, QColor(0, 0, 255));
    }
    button.setIcon(QIcon(picture));
    button.setIconSize(QSize(20, 20));
    button.resize(20, 20);
    button.setDown(true);
    // Painting fills pressedPixmap, so a grab has to come before reading it; the disabled look
    // below needs the same.
    button.grab();
    QImage pressed = button.pressedPixmap.toImage();
    EXPECT_EQ(pressed.pixelColor(5, 10).alpha(), 255);
    EXPECT_LT(pressed.pixelColor(5, 10).blue(), 200);  // darkened
    EXPECT_EQ(pressed.pixelColor(15, 10).alpha(), 0);  // transparent stays
    button.setDown(false);
    button.setEnabled(false);
    button.grab();
    QImage disabled = button.disabledPixmap.toImage();
    // The blue has no red of its own, so whatever is found here came from the lightening veil.
    EXPECT_GT(disabled.pixelColor(5, 10).red(), 100);  // lightened
    EXPECT_EQ(disabled.pixelColor(15, 10).alpha(), 0);
}

TEST(ThumbsView, GridLayoutTicksAndSelectAll)
{
    ThumbsView view;
    // Without frame and scroll bars the viewport is exactly as large as the view, which the
    // coordinates below rely on.
    view.setFrameShape(QFrame::NoFrame);
    view.setLineWidth(0);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.resize(600, 300);
    view.cellSize = QSize(180, 135);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_EQ(view.viewport()->width(), 600);
    for (int i = 0; i < 7; ++i)
        view.appendItem(solid(180, 135));
    // Cells start 8 pixels in and repeat every 180 + 8 = 188 pixels across and 135 + 8 = 143 down.
    // A fourth column would end at 572 + 180 = 752, beyond the width of 600, so item 3 opens the
    // second row.
    EXPECT_EQ(view.items[0]->pos(), QPointF(8, 8));
    EXPECT_EQ(view.items[1]->pos(), QPointF(196, 8));
    EXPECT_EQ(view.items[2]->pos(), QPointF(384, 8));
    EXPECT_EQ(view.items[3]->pos(), QPointF(8, 151));
    // Three columns give 3 * 188 + 8 = 572, and seven items need three rows, 3 * 143 + 8 = 437.
    EXPECT_EQ(view.scene()->sceneRect(), QRectF(0, 0, 572, 437));
    view.resize(600, 500);
    // At 500 pixels the view is taller than the 437 the rows need, so the scene grows to fill it.
    EXPECT_EQ(view.scene()->sceneRect().height(), view.viewport()->height());

    // A smaller picture is centred in its cell.
    view.setItemPixmap(1, solid(90, 67));
    // Half of the space left over: (180 - 90) / 2 = 45 and (135 - 67) / 2 = 34.
    EXPECT_EQ(view.items[1]->offset(), QPointF(45, 34));
    view.setItemPixmap(7, solid(1, 1));  // outside: nothing

    // Narrower than one cell and its margins: left where it was.
    QRectF before = view.scene()->sceneRect();
    // One cell with both margins needs 8 + 180 + 8 = 196 pixels, 6 more than this.
    view.resize(190, 500);
    EXPECT_EQ(view.items[3]->pos(), QPointF(8, 151));
    EXPECT_EQ(view.scene()->sceneRect(), before);
    view.resize(600, 300);

    QSignalSpy changed(&view, &ThumbsView::selectionChanged);
    // About the middle of the cell, where the smaller picture set above also lies. mapFromScene
    // allows for any scrolling.
    QPoint second = view.mapFromScene(view.items[1]->pos() + QPointF(90, 67));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, second);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(view.items[1]->checked);
    EXPECT_EQ(view.checkedCount, 1);
    EXPECT_EQ(view.checkedIndexes(), std::vector<unsigned>({1}));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, second);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(view.checkedCount, 0);

    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(view.checkedCount, 7);
    QTest::keyClick(&view, Qt::Key_A);  // plain A: ignored
    EXPECT_EQ(changed.count(), 3);

    // A ticked thumbnail: veiled, framed in black, with the check mark.
    QImage shot = view.viewport()->grab().toImage();
    QPoint corner = view.mapFromScene(view.items[0]->pos());
    EXPECT_EQ(shot.pixelColor(corner + QPoint(1, 60)), QColor(Qt::black));
    // Well inside the frame. Dark cyan has no red, so any red here comes from the veil.
    QColor veiled = shot.pixelColor(corner + QPoint(60, 20));
    EXPECT_GT(veiled.red(), QColor(Qt::darkCyan).red());

    view.clear();
    EXPECT_TRUE(view.items.empty());
    EXPECT_EQ(view.checkedCount, 0);
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    // clear() and Ctrl+A on the empty grid together add a single signal.
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(view.checkedCount, 0);
}

TEST(ListView, RowsTextTicksAndSelectAll)
{
    ListView view;
    view.setFrameShape(QFrame::NoFrame);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.resize(600, 400);
    view.cellSize = QSize(180, 135);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 4; ++i)
        view.appendRow(solid(180, 135), {QString("IMG_%1.JPG").arg(i), 2048, ImageInfo()});
    // A row is the cell height plus a margin above and below, 135 + 2 * 8 = 151, and spans the
    // full width. Picture and text start 8 pixels into it, at 159, and the text follows the
    // picture at 8 + 180 + 8 = 196.
    EXPECT_EQ(view.rowRects[1]->rect(), QRectF(0, 151, 600, 151));
    EXPECT_EQ(view.pixmapItems[1]->pos(), QPointF(8, 159));
    EXPECT_EQ(view.textItems[1]->pos(), QPointF(196, 159));
    EXPECT_EQ(view.scene()->sceneRect(), QRectF(0, 0, 600, 604));
    EXPECT_EQ(view.rowRects[0]->brush().style(), Qt::NoBrush);
    // Every second row gets a faint black tint, alpha 10 of 255.
    EXPECT_EQ(view.rowRects[1]->brush().color(), QColor(0, 0, 0, 10));
    EXPECT_EQ(view.textItems[0]->text(),
              "Filename: IMG_0.JPG\nSize: " + sizeText(2048) + "\nDimensions: N/A\nDate: N/A");

    ImageInfo decoded{4000, 3000, QDateTime(QDate(2017, 3, 5), QTime(14, 7, 9))};
    view.setRowPreview(2, solid(180, 90), decoded);
    EXPECT_EQ(view.textItems[2]->text(), "Filename: IMG_2.JPG\nSize: " + sizeText(2048) + "\nDimensions: 4000 x 3000\nDate: " +
                                             QLocale::system().toString(decoded.date, QLocale::ShortFormat));
    // (135 - 90) / 2 is 22.5, which is cut down to a whole 22.
    EXPECT_EQ(view.pixmapItems[2]->offset(), QPointF(0, 22));
    view.setRowPreview(9, solid(1, 1), decoded);  // outside: nothing

    QSignalSpy changed(&view, &ListView::selectionChanged);
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(view.checkedCount, 4);
    // x = 300 is right of the picture, so the whole row reacts. y = 372 falls in the third row,
    // 302 to 453, which Ctrl+A had ticked and this click unticks.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.mapFromScene(QPointF(300, 2 * 151 + 70)));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(view.checkedIndexes(), std::vector<unsigned>({0, 1, 3}));
    EXPECT_EQ(view.checkedCount, 3);
    EXPECT_EQ(view.rowRects[1]->brush().color(), QColor(59, 178, 0));
    EXPECT_EQ(view.textItems[1]->brush().color(), QColor(Qt::white));
    // Once unticked, a row returns to its own background: none for row 2, as it is an even one.
    EXPECT_EQ(view.rowRects[2]->brush().style(), Qt::NoBrush);
    EXPECT_EQ(view.textItems[2]->brush().color(), QColor(Qt::black));

    // Below the last row: nothing.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(300, 4 * 151 - view.verticalScrollBar()->value() + 20));
    // The fourth row ends at scene height 604; less the scroll offset, the click lands 20 pixels
    // below that.
    EXPECT_EQ(changed.count(), 2);

    view.checkedBits.assign(4, false);
    // Changing the bits directly leaves checkedCount at 3. This call counts them again and
    // recolours the rows without a signal.
    view.updateRowColors(true);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(view.checkedCount, 0);
    view.clear();
    EXPECT_TRUE(view.infos.empty() && view.checkedBits.empty() && view.textItems.empty());
}

TEST(ZoomWidget, TrackAndSymbols)
{
    LUZoomWidget zoom;
    zoom.resize(76, 29);
    QImage shot = zoom.grab().toImage();
    const int mid = 29 / 2;
    const QColor track(160, 160, 160);
    EXPECT_NE(shot.pixelColor(10, mid), track);
    // The track covers columns 11 to 58; the checks just outside both ends keep it from being
    // longer.
    EXPECT_EQ(shot.pixelColor(11, mid), track);
    EXPECT_EQ(shot.pixelColor(58, mid), track);
    EXPECT_NE(shot.pixelColor(59, mid), track);
    EXPECT_EQ(shot.pixelColor(1, mid), QColor(130, 130, 130));   // small symbol's left side
    EXPECT_EQ(shot.pixelColor(74, mid), QColor(130, 130, 130));  // large symbol's right side
}

TEST(DeselectableTreeView, ClickBelowTheRowsClearsAndDoubleClickSignals)
{
    QStandardItemModel model;
    for (const char* name : {"Card A", "Card B"})
        model.appendRow(new QStandardItem(name));
    DeselectableTreeView view;
    view.setModel(&model);
    view.resize(300, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Taken only after the view is shown, because the rectangle depends on the finished layout.
    QRect second = view.visualRect(model.index(1, 0));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(view.selectionModel()->selectedRows().size(), 1);
    // Far below two rows of text in a view 300 pixels high, so no item is hit.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(10, 250));
    EXPECT_TRUE(view.selectionModel()->selectedRows().isEmpty());

    // The base view has a doubleClicked signal that carries an index; the cast names the one
    // without arguments.
    QSignalSpy doubled(&view, static_cast<void (DeselectableTreeView::*)()>(&DeselectableTreeView::doubleClicked));
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(doubled.count(), 1);
}
