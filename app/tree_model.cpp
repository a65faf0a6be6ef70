/*
 * Implements the node tree, the icon cache and the Qt model over them. Model indexes carry a raw
 * TreeNode pointer, set in index() and read back by nodeForIndex() and parent(), so a node must
 * not be deleted while views still hold indexes to it; setRoot() therefore swaps trees inside a
 * model reset. The root itself has no index: an invalid index stands for it.
 */
#include "app/tree_model.h"

#include <algorithm>

// A node does not take itself off its parent's list, so deleting a listed child directly would
// leave a dangling pointer there.
TreeNode::~TreeNode()
{
    deleteChildren();
}

int TreeNode::childCount() const
{
    return static_cast<int>(children.size());
}

void TreeNode::appendChild(TreeNode* child)
{
    child->parent = this;
    children.push_back(child);
}

void TreeNode::deleteChildren()
{
    // The list is emptied before the first delete, so code running in a child's destructor finds
    // no half-deleted siblings through this node.
    std::vector<TreeNode*> old;
    old.swap(children);
    for (TreeNode* child : old)
        delete child;
}

int TreeNode::row() const
{
    if (!parent)
        return -1;
    // A linear search, repeated for each parent() call that reaches it, so its cost grows with the
    // number of siblings.
    auto it = std::find(parent->children.begin(), parent->children.end(), this);
    return it == parent->children.end() ? -1 : static_cast<int>(it - parent->children.begin());
}

IconCache::IconCache(int size_) : size(size_, size_)
{
    if (size_ != 16 && size_ != 32)
        throw "Invalid size";
}

QPixmap IconCache::render(const QIcon& icon) const
{
    return icon.pixmap(size, QIcon::Normal, QIcon::Off);
}

QPixmap IconCache::render(QFileIconProvider::IconType type) const
{
    return render(provider.icon(type));
}

QPixmap IconCache::fileIcon()
{
    QPixmap& pixmap = pixmaps[QStringLiteral("_file_")];
    // A null pixmap marks an entry not made yet; if rendering gives null, the next call tries
    // again.
    if (pixmap.isNull())
        pixmap = render(QFileIconProvider::File);
    return pixmap;
}

TreeModel::TreeModel(int iconSize, QObject* parent) : QAbstractItemModel(parent), icons(iconSize) {}

TreeModel::~TreeModel()
{
    delete root;
}

TreeNode* TreeModel::nodeForIndex(const QModelIndex& index) const
{
    if (index.isValid())
        return static_cast<TreeNode*>(index.internalPointer());
    return root;
}

QModelIndex TreeModel::index(int row, int column, const QModelIndex& parent) const
{
    // Only the first column has children, as Qt's views expect.
    if (!hasIndex(row, column, parent) || parent.column() > 0)
        return QModelIndex();
    TreeNode* node = nodeForIndex(parent);
    // hasIndex() relies on childCount(), which a subclass may set higher than the loaded children.
    // With a count of 5 and an empty list, row 0 passes there and is stopped here.
    if (!node || row >= static_cast<int>(node->children.size()) || !node->children[row])
        return QModelIndex();
    return createIndex(row, column, node->children[row]);
}

QModelIndex TreeModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return QModelIndex();
    TreeNode* p = static_cast<TreeNode*>(index.internalPointer())->parent;
    // Top-level nodes report no parent, which keeps the root out of the views.
    if (!p || p == root)
        return QModelIndex();
    return createIndex(p->row(), 0, p);
}

int TreeModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return 0;
    TreeNode* node = nodeForIndex(parent);
    return node ? node->childCount() : 0;
}

int TreeModel::columnCount(const QModelIndex&) const
{
    return 1;
}

Qt::ItemFlags TreeModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void TreeModel::setRoot(TreeNode* newRoot)
{
    // Without this case the tree would be deleted and then kept as the root.
    if (newRoot == root) {
        refresh();
        return;
    }
    // The old nodes die between begin and end, and the new root is in place before views query the
    // model again.
    beginResetModel();
    delete root;
    root = newRoot;
    endResetModel();
}

void TreeModel::refresh()
{
    Q_EMIT dataChanged(QModelIndex(), QModelIndex());
}
