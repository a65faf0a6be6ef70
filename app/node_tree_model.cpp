/*
 * Shows the engine's found nodes as a lazily loaded tree with check boxes. Expanding a folder
 * leads through canFetchMore and fetchMore to fetchChildren, which asks the engine for the
 * children and sorts them. Ticking a box goes through setData to the engine, which holds the
 * selection; the loaded rows are then only marked, and data() refreshes each one when it is next
 * asked about it. The fetched and needsRefresh flags in the rows carry this state between calls.
 */
#include "app/node_tree_model.h"

#include <QColor>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QPainter>
#include <algorithm>

#include "app/platform_glue.h"
#include "app/small_widgets.h"

// fetched is worked out from the member node, since the argument has been moved from by then. This
// relies on node being declared before fetched in the class. The name is copied once here, and a
// later refresh of the node does not update it.
NodeTreeNode::NodeTreeNode(TreeNode* parent_, std::shared_ptr<VH::Node> node_)
    : node(std::move(node_)), fetched(!node || !node->isDirectory())
{
    parent = parent_;
    if (node)
        name = QString::fromStdString(node->name());
}

NodeTreeNode::~NodeTreeNode() = default;

// Lets hasChildren tell whether a folder can be expanded without loading it.
int NodeTreeNode::childCount() const
{
    if (node && !fetched)
        return static_cast<int>(node->numChildren());
    return TreeNode::childCount();
}

NodeTreeModel::NodeTreeModel(std::shared_ptr<VH::Engine> engine_, std::vector<NodeTreeColumn> columns_,
                             QObject* parent)
    : TreeModel(16, parent), engine(std::move(engine_)), columns(std::move(columns_))
{
}

int NodeTreeModel::columnKind(const QModelIndex& index) const
{
    if (index.column() < 0 || index.column() >= static_cast<int>(columns.size()))
        return -1;
    return columns[index.column()].kind;
}

int NodeTreeModel::columnCount(const QModelIndex&) const
{
    return static_cast<int>(columns.size());
}

bool NodeTreeModel::hasChildren(const QModelIndex& parent) const
{
    // The invisible root reports children even when it is empty.
    if (!parent.isValid())
        return true;
    if (parent.column() > 0)
        return false;
    return nodeForIndex(parent)->childCount() != 0;
}

bool NodeTreeModel::canFetchMore(const QModelIndex& parent) const
{
    if (!parent.isValid() || parent.column() > 0)
        return false;
    // The root is never fetched on demand, as its rows do not come from a node of its own.
    auto* node = static_cast<NodeTreeNode*>(nodeForIndex(parent));
    return node != root && !node->fetched;
}

void NodeTreeModel::fetchMore(const QModelIndex& parent)
{
    if (!parent.isValid())
        return;
    fetchChildren(static_cast<NodeTreeNode*>(nodeForIndex(parent)), parent);
}

Qt::ItemFlags NodeTreeModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (columnKind(index) == NodeTreeColumn::Name)
        f |= Qt::ItemIsEditable | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate;
    return f;
}

QVariant NodeTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(columns.size()))
        return QVariant();
    if (role == Qt::DisplayRole)
        return columns[section].title;
    if (role == Qt::TextAlignmentRole && columns[section].kind == NodeTreeColumn::Size)
        return 134;
    return QVariant();
}

QString NodeTreeModel::dateText(time_t date)
{
    QDateTime when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(date));
    // Counts calendar days, not spans of 24 hours: at 00:10 a file from 23:50 is already
    // yesterday's, with d = -1. A future date gives a positive d and is written in full.
    qint64 d = QDate::currentDate().daysTo(when.date());
    QLocale locale = QLocale::system();
    if (d == 0)
        return QCoreApplication::translate("DateTimeRelative", "Today, %1")
            .arg(locale.toString(when.time(), QLocale::ShortFormat));
    if (d == -1)
        return QCoreApplication::translate("DateTimeRelative", "Yesterday, %1")
            .arg(locale.toString(when.time(), QLocale::ShortFormat));
    return locale.toString(when, QLocale::ShortFormat);
}

QPixmap NodeTreeModel::icon(const NodeTreeNode* node) const
{
    if (node->node && node->node->isDirectory()) {
        QPixmap& folder = icons[QStringLiteral("_folder_")];
        if (folder.isNull())
            folder = icons.render(QFileIconProvider::Folder);
        return folder;
    }
    // A type code is tried first, in single quotes to tell it from a suffix. A null result leaves
    // the choice to the file name's suffix.
    QPixmap pixmap;
    if (node->node && node->node->typeCode() != 0)
        pixmap = OV::fileTypeIcon(QStringLiteral("'%1'").arg(QString::fromStdString(node->node->typeCodeString())),
                                  icons.size.width());
    if (pixmap.isNull()) {
        // Lower case makes "JPG" and "jpg" share one cache entry.
        QString suffix = QFileInfo(node->name).suffix().toLower();
        if (!suffix.isEmpty()) {
            pixmap = icons[suffix];
            if (pixmap.isNull()) {
                pixmap = OV::fileTypeIcon(suffix, icons.size.width());
                // A failed lookup stores a null pixmap, not the generic icon used in its place, so
                // the type is looked up again next time.
                icons[suffix] = pixmap;
                if (pixmap.isNull())
                    pixmap = icons.fileIcon();
            }
        }
    }
    if (pixmap.isNull())
        pixmap = icons.fileIcon();
    if (node->node && node->node->isHidden() && !pixmap.isNull()) {
        // The wash is painted on a copy, so the cached icon stays as it is for visible files.
        // SourceAtop colours only where the icon has pixels: a black one turns mid grey, the
        // transparent surround stays clear.
        QPixmap washed(pixmap.size());
        washed.fill(Qt::transparent);
        QPainter painter(&washed);
        painter.drawPixmap(0, 0, pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.fillRect(washed.rect(), QColor(255, 255, 255, 127));
        // The painter must be finished before its pixmap is used. If that fails, the unwashed icon
        // is returned.
        if (painter.end())
            pixmap = washed;
    }
    return pixmap;
}

QVariant NodeTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    auto* row = static_cast<NodeTreeNode*>(nodeForIndex(index));
    // The refresh happens here, whichever role or column is asked for. A result of 0 means
    // success; after any other the mark stays and the next request tries again.
    if (row->needsRefresh && row->node && engine->refreshNode(*row->node) == 0)
        row->needsRefresh = false;
    const std::shared_ptr<VH::Node>& node = row->node;
    switch (columnKind(index)) {
    case NodeTreeColumn::Name:
        switch (role) {
        case Qt::DisplayRole: return row->name;
        case Qt::DecorationRole: return icon(row);
        case Qt::ForegroundRole:
            if (node && node->isHidden())
                return QColor(Qt::gray);
            return QVariant();
        case Qt::CheckStateRole: {
            // 0 is unticked, 1 ticked, and any other value partly ticked. A row without a node
            // counts as unticked.
            unsigned selection = node ? node->selection() : 0;
            if (selection == 1)
                return Qt::Checked;
            return selection ? Qt::PartiallyChecked : Qt::Unchecked;
        }
        default: return QVariant();
        }
    case NodeTreeColumn::Date:
        if (role == Qt::DisplayRole && node)
            return dateText(node->date());
        return QVariant();
    case NodeTreeColumn::Size:
        if (role == Qt::DisplayRole) {
            if (!node)
                return sizeText(0);
            if (node->isDirectory())
                return QStringLiteral("--");
            // Both forks of the file count: 1000 bytes of data and 24 of resource show as 1024.
            return sizeText(node->dataSize() + node->resourceSize());
        }
        if (role == Qt::TextAlignmentRole)
            return 134;
        return QVariant();
    default: return QVariant();
    }
}

bool NodeTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::CheckStateRole || columnKind(index) != NodeTreeColumn::Name)
        return false;
    auto* row = static_cast<NodeTreeNode*>(nodeForIndex(index));
    if (!row->node)
        return false;
    // Any state but unticked selects, so a partly ticked value counts as ticked.
    bool checked = value.toInt() != 0;
    std::vector<uint64_t> keys;
    // Collects the path from the row up to the root, the row's own key first. A file with key 7 in
    // a folder with key 3 gives 7, 3 and, for the root without a node, the highest 64-bit value.
    for (TreeNode* n = row; n; n = n->parent) {
        auto* tn = static_cast<NodeTreeNode*>(n);
        keys.push_back(tn->node ? tn->node->key() : static_cast<uint64_t>(-1));
    }
    engine->selectNodes(*row->node, keys, checked ? 1u : 0u);
    if (root) {
        // One tick can change the state of folders above and entries below, so the whole loaded
        // tree is marked before the views are told to ask again. The totals are then requested
        // anew, as they belong to the old selection.
        markForRefresh(static_cast<NodeTreeNode*>(root));
        Q_EMIT dataChanged(QModelIndex(), QModelIndex());
        if (scan)
            engine->loadTreeInfo(*scan);
    }
    return true;
}

void NodeTreeModel::fetchChildren(NodeTreeNode* node, const QModelIndex& parent)
{
    std::vector<std::shared_ptr<VH::Node>> list;
    if (node->node)
        list = engine->nodeChildren(*node->node);
    // An empty list is not announced, since its range would run from 0 to -1.
    bool announce = parent.isValid() && !list.empty();
    if (announce)
        beginInsertRows(parent, 0, static_cast<int>(list.size()) - 1);
    // Old children go first, so loading a folder twice does not double its rows. Filling and
    // sorting both stay between the begin and end notices, so views see only the final order.
    node->deleteChildren();
    for (const auto& child : list)
        node->appendChild(new NodeTreeNode(node, child));
    std::sort(node->children.begin(), node->children.end(), [](TreeNode* a, TreeNode* b) {
        return QString::localeAwareCompare(static_cast<NodeTreeNode*>(a)->name,
                                           static_cast<NodeTreeNode*>(b)->name) < 0;
    });
    // Set for an empty result too, which keeps an empty folder from being asked for again.
    node->fetched = true;
    if (announce)
        endInsertRows();
}

void NodeTreeModel::loadAll(NodeTreeNode* node)
{
    if (!node)
        return;
    // Fetching has to come before the loop, which walks the children it creates. The root counts
    // as fetched from the start, so its rows are kept and only descended into.
    if (!node->fetched)
        fetchChildren(node, QModelIndex());
    for (TreeNode* child : node->children)
        loadAll(static_cast<NodeTreeNode*>(child));
}

// Leaves the rows alone; a null scan just drops the old one.
void NodeTreeModel::setScan(std::shared_ptr<VH::Scan> scan_)
{
    scan = std::move(scan_);
    if (scan)
        engine->loadTreeInfo(*scan);
}

void NodeTreeModel::markForRefresh(NodeTreeNode* node)
{
    if (!node)
        return;
    // Only sets flags, so marking a large tree costs no engine calls. Folders not yet loaded have
    // no child rows to mark.
    node->needsRefresh = true;
    for (TreeNode* child : node->children)
        markForRefresh(static_cast<NodeTreeNode*>(child));
}
