#pragma once
// TreeModel: the item-model base of the card list and the result tree. It
// keeps a tree of TreeNode objects under an invisible root and answers Qt's
// index questions from it; each model also carries an IconCache of pixmaps
// of one size.

#include <QAbstractItemModel>
#include <QFileIconProvider>
#include <QHash>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <vector>

class TreeNode {
public:
    TreeNode() = default;
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;
    // Deletes every child.
    virtual ~TreeNode();
    // The number of rows under this node; a subclass may count children it
    // has not loaded yet.
    virtual int childCount() const;

    // Sets the child's parent to this node and appends it.
    void appendChild(TreeNode* child);
    // Deletes every child.
    void deleteChildren();
    // The node's position among its parent's children; -1 without a parent
    // or when the parent does not list it.
    int row() const;

    TreeNode* parent = nullptr;
    std::vector<TreeNode*> children;  // owned, in row order
};

// Pixmaps of one size by key: "_file_", "_folder_", "_drive_", lower-case
// file-name suffixes and image-file paths.
class IconCache {
public:
    // Only 16 and 32 are supported; any other size throws "Invalid size".
    explicit IconCache(int size);

    // The generic file icon, made once.
    QPixmap fileIcon();
    // The icon the provider has for the type, rendered at the cache's size.
    QPixmap render(QFileIconProvider::IconType type) const;
    QPixmap render(const QIcon& icon) const;
    // Reading a missing key stores and returns a null pixmap.
    QPixmap& operator[](const QString& key) { return pixmaps[key]; }

    QFileIconProvider provider;
    QHash<QString, QPixmap> pixmaps;
    QSize size;
};

class TreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit TreeModel(int iconSize, QObject* parent = nullptr);
    ~TreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Takes the new root (may be null) and deletes the old tree, in a model
    // reset; the same root again only repaints.
    virtual void setRoot(TreeNode* newRoot);
    // Makes every attached view repaint everything.
    virtual void refresh();

    TreeNode* rootNode() const { return root; }
    // The node of an index; the root for an invalid index.
    TreeNode* nodeForIndex(const QModelIndex& index) const;

protected:
    TreeNode* root = nullptr;
    mutable IconCache icons;
};
