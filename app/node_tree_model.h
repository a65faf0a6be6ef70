#pragma once
// NodeTreeModel: the found files and folders of the current scan as a tree
// with check boxes. Rows are NodeTreeNode objects, each holding one VH::Node;
// children come from the engine on demand, and ticking a box selects the
// node in the engine, after which every shown row re-reads its node.

#include <QString>
#include <memory>
#include <vector>

#include "app/tree_model.h"
#include "engine/service/engine.h"

class NodeTreeNode : public TreeNode {
public:
    // A node under parent (not appended yet) holding the found node; a
    // folder starts unfetched, a file or the root (no node) fetched.
    NodeTreeNode(TreeNode* parent, std::shared_ptr<VH::Node> node);
    ~NodeTreeNode() override;
    // While the children are not loaded, the found node's own count.
    int childCount() const override;

    std::shared_ptr<VH::Node> node;
    bool fetched;
    bool needsRefresh = false;
    QString name;
};

struct NodeTreeColumn {
    enum Kind { Name = 0, Date = 1, Size = 2 };
    int kind;
    QString title;
};

class NodeTreeModel : public TreeModel {
    Q_OBJECT
public:
    NodeTreeModel(std::shared_ptr<VH::Engine> engine, std::vector<NodeTreeColumn> columns,
                  QObject* parent = nullptr);

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // Loads the node's children from the engine, sorted by name; with a
    // valid parent index the new rows are announced.
    void fetchChildren(NodeTreeNode* node, const QModelIndex& parent);
    // Loads every folder under the node that is not loaded yet, without row
    // notices.
    void loadAll(NodeTreeNode* node);
    // Keeps the scan and asks the engine for its tree totals.
    void setScan(std::shared_ptr<VH::Scan> scan);
    std::shared_ptr<VH::Scan> currentScan() const { return scan; }
    // The node and all below it re-read their VH::Node before being shown.
    void markForRefresh(NodeTreeNode* node);

    // "Today, <time>", "Yesterday, <time>" or the short date and time.
    static QString dateText(time_t date);

private:
    int columnKind(const QModelIndex& index) const;
    QPixmap icon(const NodeTreeNode* node) const;

    std::shared_ptr<VH::Engine> engine;
    std::shared_ptr<VH::Scan> scan;
    std::vector<NodeTreeColumn> columns;
};
