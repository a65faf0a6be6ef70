// The tree model base, the icon cache and the result tree over the scripted
// engine.
#include <QDateTime>
#include <QLocale>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/node_tree_model.h"
#include "app/small_widgets.h"
#include "model_check.h"
#include "scripted_engine.h"

namespace {

using lutest::ScriptedEngine;

// The base leaves the cells to its subclasses.
struct PlainTreeModel : TreeModel {
    using TreeModel::TreeModel;
    // An empty variant for every role is enough, because the test on this struct looks only at
    // indexes, flags and signals.
    QVariant data(const QModelIndex&, int) const override { return QVariant(); }
};

// Builds a root with `topLevel` children, each holding one childless node, so a test can ask for
// both a top-level and a nested index. With 0 the root stays bare.
TreeNode* chain(int topLevel)
{
    auto* root = new TreeNode;
    for (int i = 0; i < topLevel; ++i) {
        auto* top = new TreeNode;
        top->appendChild(new TreeNode);
        root->appendChild(top);
    }
    return root;
}

}  // namespace

TEST(TreeModel, IndexesParentsAndRoots)
{
    PlainTreeModel model(16);
    EXPECT_EQ(model.rowCount(), 0);  // no root yet
    EXPECT_FALSE(model.index(0, 0).isValid());

    TreeNode* root = chain(2);
    model.setRoot(root);
    QModelIndex second = model.index(1, 0);
    ASSERT_TRUE(second.isValid());
    // The root itself has no index, so going up from a top-level row must end at the invalid one.
    EXPECT_FALSE(model.parent(second).isValid());
    QModelIndex child = model.index(0, 0, second);
    ASSERT_TRUE(child.isValid());
    // Index equality covers row, column, internal pointer and model, so a parent() that found the
    // right node but reported row 0 would fail here.
    EXPECT_EQ(model.parent(child), model.index(1, 0));
    // Row 2 and column 1 are each one past the end of a tree with two rows and a single column.
    EXPECT_FALSE(model.index(2, 0).isValid());
    EXPECT_FALSE(model.index(0, 1).isValid());
    EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
    // 33 is Qt's ItemIsSelectable (1) plus ItemIsEnabled (32).
    EXPECT_EQ(int(model.flags(second)), 33);

    // The same root again only repaints; a new one resets.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    // Both spies start after the first setRoot, so the reset that call causes is not in the counts
    // below.
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    model.setRoot(root);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(model.rowCount(), 2);
    model.setRoot(nullptr);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(IconCache, SizesAndFileIcon)
{
    // 24 lies between 16 and 32, the sizes accepted below, so a plain range check in the
    // constructor would not pass.
    for (int size : {0, 15, 24, 64}) {
        try {
            IconCache bad(size);
            ADD_FAILURE() << size << " accepted";
        } catch (const char* what) {
            EXPECT_STREQ(what, "Invalid size");
        }
    }
    IconCache small(16);
    IconCache large(32);
    QPixmap first = large.fileIcon();
    EXPECT_EQ(first.size(), QSize(32, 32));
    // Copies of a pixmap share one cache key while separately drawn ones differ, so equal keys
    // prove reuse even where the pixels would match anyway.
    EXPECT_EQ(large.fileIcon().cacheKey(), first.cacheKey());  // stored, not made again
    // A lookup of an unknown name gives a null pixmap and, as the next line shows, leaves an entry
    // under that name.
    EXPECT_TRUE(small["never-stored"].isNull());
    EXPECT_TRUE(small.pixmaps.contains("never-stored"));
}

// Gives each test a scripted catalog with one folder of three files and three more files beside
// it. A test builds the nodes with topLevel(), hands them to the model through setRoot, then finds
// its cells by name with row().
class NodeTreeModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scan = engine->addScan("Scan 1", "CARD");
        // Dates are counted back from today so the "Yesterday" wording can be tested on any day.
        // At 23:59 the file may be only minutes old, which shows that the calendar day decides,
        // not 24 elapsed hours.
        QDateTime yesterday(QDate::currentDate().addDays(-1), QTime(23, 59));
        QDateTime twoDaysAgo(QDate::currentDate().addDays(-2), QTime(9, 30));
        dcim = engine->addNode(scan->key(), {"DCIM", true});
        // Added out of order so that a sorted listing can be told from insertion order. `files`
        // keeps insertion order, which makes files[1] the key of a.jpg.
        for (const char* name : {"c.jpg", "a.jpg", "b.jpg"})
            files.push_back(engine->addNode(dcim, {name, false, 10, 0, yesterday.toSecsSinceEpoch()}));
        sized = engine->addNode(scan->key(), {"sized.mov", false, 1000, 24, twoDaysAgo.toSecsSinceEpoch()});
        hidden = engine->addNode(scan->key(), {".hidden.png", false, 5, 0, 0, 0, true});
        engine->addNode(scan->key(), {"visible.png", false, 5});
    }

    // The tree as the window builds it: the scan's top level, sorted by name.
    NodeTreeNode* topLevel()
    {
        auto* root = new NodeTreeNode(nullptr, nullptr);
        // Only the top level gets nodes here. DCIM starts without children, which leaves something
        // for fetchMore and loadAll to do.
        for (const auto& node : engine->scanChildren(*scan))
            root->appendChild(new NodeTreeNode(root, node));
        // The casts hold because the loop above put nothing but NodeTreeNode objects under this
        // root.
        std::sort(root->children.begin(), root->children.end(), [](TreeNode* a, TreeNode* b) {
            return QString::localeAwareCompare(static_cast<NodeTreeNode*>(a)->name,
                                               static_cast<NodeTreeNode*>(b)->name) < 0;
        });
        return root;
    }

    // Searches the name column of one level. A miss returns the invalid index, which as a parent
    // means the top level, so a test should check the result before asking for its rows.
    QModelIndex row(const QString& name, const QModelIndex& parent = QModelIndex())
    {
        for (int r = 0; r < model.rowCount(parent); ++r)
            if (model.index(r, 0, parent).data().toString() == name)
                return model.index(r, 0, parent);
        return QModelIndex();
    }

    // Must stay declared before `model`, whose initializer copies this pointer; members are
    // initialized in declaration order.
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    // The number in each pair is not the column's position: Size has 2 but stands in column 1,
    // Date has 1 but stands in column 2. The tests address columns by position.
    NodeTreeModel model{engine, {{0, "Name"}, {2, "Size"}, {1, "Date"}}};
    std::shared_ptr<VH::Scan> scan;
    uint64_t dcim = 0, sized = 0, hidden = 0;
    std::vector<uint64_t> files;
};

TEST_F(NodeTreeModelTest, UnfetchedFolderCountsTheCatalogThenLoadsOnDemand)
{
    model.setRoot(topLevel());
    QModelIndex folder = row("DCIM");
    ASSERT_TRUE(folder.isValid());
    EXPECT_EQ(model.rowCount(folder), 3);
    EXPECT_TRUE(model.hasChildren(folder));
    EXPECT_TRUE(model.canFetchMore(folder));
    // The top level was filled by topLevel(), so the model has nothing to fetch for it.
    EXPECT_FALSE(model.canFetchMore(QModelIndex()));
    // The count of 3 above came without asking the engine for the folder's children; only
    // fetchMore does that.
    EXPECT_EQ(engine->count("nodeChildren"), 0);

    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.fetchMore(folder);
    // Three new rows are announced as one range, not one by one.
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(engine->count("nodeChildren"), 1);
    EXPECT_FALSE(model.canFetchMore(folder));
    ASSERT_EQ(model.rowCount(folder), 3);
    EXPECT_EQ(model.index(0, 0, folder).data().toString(), "a.jpg");
    EXPECT_EQ(model.index(1, 0, folder).data().toString(), "b.jpg");
    EXPECT_EQ(model.index(2, 0, folder).data().toString(), "c.jpg");
}

TEST_F(NodeTreeModelTest, LoadAllFetchesEveryFolderOnceWithoutRowNotices)
{
    NodeTreeNode* root = topLevel();
    model.setRoot(root);
    model.setScan(scan);
    EXPECT_EQ(engine->count("loadTreeInfo"), 1);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.loadAll(root);
    model.loadAll(root);
    EXPECT_EQ(inserted.count(), 0);
    // Made only once the tree is complete, because loadAll adds its rows without telling anyone
    // who observes the model.
    apptest::ModelCheck check(&model);
    EXPECT_EQ(engine->count("nodeChildren"), 1);  // DCIM; files have nothing to load
    EXPECT_EQ(model.rowCount(row("DCIM")), 3);
    EXPECT_TRUE(check.failures().isEmpty()) << check.failures().join("\n").toStdString();
}

TEST_F(NodeTreeModelTest, CellsFlagsAndHeaders)
{
    NodeTreeNode* root = topLevel();
    model.setRoot(root);
    model.loadAll(root);
    QModelIndex folder = row("DCIM");
    QModelIndex file = row("sized.mov");
    // row() finds only column 0, so this steps sideways to another column of the same row under
    // the same parent.
    auto cell = [&](const QModelIndex& i, int column, int role = Qt::DisplayRole) {
        return model.index(i.row(), column, i.parent()).data(role);
    };
    EXPECT_EQ(cell(folder, 1).toString(), "--");
    // The fixture gave this file 1000 and 24, and the cell shows their sum.
    EXPECT_EQ(cell(file, 1).toString(), sizeText(1024));
    // 134 is 128 + 4 + 2, Qt's AlignVCenter, AlignHCenter and AlignRight combined.
    EXPECT_EQ(cell(file, 1, Qt::TextAlignmentRole).toInt(), 134);
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 134);
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).isValid());
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Name");
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
    // 0x73 is 64 + 32 + 16 + 2 + 1: auto-tristate, enabled, checkable, editable and selectable.
    // The size cell below keeps only the last and the enabled bit.
    EXPECT_EQ(int(model.flags(file)), 0x73);
    EXPECT_EQ(int(model.flags(model.index(file.row(), 1))), 33);
    EXPECT_EQ(int(model.flags(QModelIndex())), 0);

    QLocale locale = QLocale::system();
    QDateTime yesterday(QDate::currentDate().addDays(-1), QTime(23, 59));
    EXPECT_EQ(cell(model.index(0, 0, folder), 2).toString(),
              "Yesterday, " + locale.toString(yesterday.time(), QLocale::ShortFormat));
    QDateTime twoDaysAgo(QDate::currentDate().addDays(-2), QTime(9, 30));
    EXPECT_EQ(cell(file, 2).toString(), locale.toString(twoDaysAgo, QLocale::ShortFormat));
    // Only the seven characters of "Today, " are compared, since the minute could change between
    // two readings of the clock.
    EXPECT_EQ(NodeTreeModel::dateText(QDateTime::currentSecsSinceEpoch()).left(7), "Today, ");

    QModelIndex secret = row(".hidden.png");
    EXPECT_EQ(secret.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::gray));
    EXPECT_FALSE(file.data(Qt::ForegroundRole).isValid());
    // A hidden file's icon is the plain one washed out with white over its
    // own pixels only.
    QImage plain = row("visible.png").data(Qt::DecorationRole).value<QPixmap>().toImage().convertToFormat(QImage::Format_ARGB32);
    // Both images are in ARGB32, so the comparison below is about pixels and not about formats.
    QImage washed = secret.data(Qt::DecorationRole).value<QPixmap>().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(washed.size(), QSize(16, 16));
    ASSERT_EQ(plain.size(), QSize(16, 16));
    EXPECT_NE(plain, washed);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Fully transparent pixels must stay so and opaque ones may not get darker; equality
            // is allowed because white cannot get lighter. Partly transparent pixels are not
            // compared.
            QColor p = plain.pixelColor(x, y), w = washed.pixelColor(x, y);
            if (p.alpha() == 0)
                EXPECT_EQ(w.alpha(), 0) << x << "," << y;
            else if (p.alpha() == 255)
                EXPECT_GE(w.lightness(), p.lightness()) << x << "," << y;
        }
    EXPECT_FALSE(folder.data(Qt::DecorationRole).value<QPixmap>().isNull());
}

TEST_F(NodeTreeModelTest, TickingSendsTheKeysUpToTheRootAndRereadsEveryRow)
{
    NodeTreeNode* root = topLevel();
    model.setRoot(root);
    model.setScan(scan);
    model.loadAll(root);
    QModelIndex folder = row("DCIM");
    QModelIndex file = row("a.jpg", folder);
    const uint64_t aKey = files[1];
    EXPECT_EQ(file.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(model.setData(file, Qt::Checked, Qt::CheckStateRole));
    // Stops the test on a mismatch, as back() on an empty list would be undefined.
    ASSERT_EQ(engine->selections().size(), 1u);
    auto sel = engine->selections().back();
    EXPECT_EQ(sel.node, aKey);
    // The keys run from the ticked node through its folder to the root, which has no engine node
    // and is sent as -1, all 64 bits set.
    EXPECT_EQ(sel.keys, (std::vector<uint64_t>{aKey, dcim, static_cast<uint64_t>(-1)}));
    EXPECT_EQ(sel.state, 1u);
    EXPECT_EQ(changes.count(), 1);
    // One load came from setScan, the second from the tick.
    EXPECT_EQ(engine->count("loadTreeInfo"), 2);

    // Painting re-reads the nodes: the file is ticked, its folder half.
    EXPECT_EQ(file.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(folder.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
    int refreshes = engine->count("refreshNode");
    folder.data(Qt::CheckStateRole);
    EXPECT_EQ(engine->count("refreshNode"), refreshes);  // once per change

    // A half-ticked folder set to PartiallyChecked counts as ticking it.
    ASSERT_TRUE(model.setData(folder, Qt::PartiallyChecked, Qt::CheckStateRole));
    EXPECT_EQ(engine->selections().back().state, 1u);
    EXPECT_EQ(folder.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    ASSERT_TRUE(model.setData(file, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(engine->selections().back().state, 0u);

    // Only the check state of the name column can be set.
    EXPECT_FALSE(model.setData(file, "x", Qt::EditRole));
    EXPECT_FALSE(model.setData(model.index(file.row(), 1, folder), Qt::Checked, Qt::CheckStateRole));
    // Three calls were accepted: ticking the file, ticking the folder, unticking the file. The two
    // refused ones sent nothing to the engine.
    EXPECT_EQ(engine->selections().size(), 3u);
}

TEST_F(NodeTreeModelTest, FailedRefreshKeepsTheOldValuesAndTriesAgain)
{
    NodeTreeNode* root = topLevel();
    model.setRoot(root);
    model.loadAll(root);
    QModelIndex file = row("sized.mov");
    engine->setRefreshResult(-1);
    // setData still succeeds, because the selection reaches the engine; only the later re-reading
    // of the node fails.
    ASSERT_TRUE(model.setData(file, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(file.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    engine->setRefreshResult(0);
    // No new change was announced in between. The failed read left the node due for refreshing, so
    // simply asking for the cell again picks up the tick.
    EXPECT_EQ(file.data(Qt::CheckStateRole).toInt(), Qt::Checked);
}
