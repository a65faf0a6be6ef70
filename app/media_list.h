#pragma once
// The card list: MediaList keeps the user interface's copy of the engine's
// disk list as MediaItem objects (a disk and its partitions, with icons) and
// rebuilds it whenever the engine has reloaded its media; MediaTreeModel
// shows those items to the card view as rows with a name and a size.

#include <QObject>
#include <QPixmap>
#include <QStringList>
#include <memory>
#include <vector>

#include "app/tree_model.h"
#include "engine/service/engine.h"

class QEngineCallbacks;

class MediaItem : public QObject {
    Q_OBJECT
public:
    explicit MediaItem(std::shared_ptr<VH::Disk> disk);

    // The disk's icon at 32 (large) or 16 pixels: its own, else its whole
    // disk's, else the file or drive icon. A null result is looked for again
    // on the next request.
    QPixmap largeIcon();
    QPixmap smallIcon();

    std::shared_ptr<VH::Disk> disk;
    MediaItem* parent = nullptr;  // the whole disk's item for a partition
    std::vector<std::shared_ptr<MediaItem>> children;

private:
    QPixmap icon(int n, QPixmap& cache);
    QPixmap fallbackIcon(int n) const;

    QPixmap largeIcon_;
    QPixmap smallIcon_;
};

class MediaList : public QObject {
    Q_OBJECT
public:
    // Connects the callbacks' media-reloaded signal; made before the main
    // window so the list is rebuilt before the window reads it.
    MediaList(std::shared_ptr<VH::Engine> engine, QEngineCallbacks* callbacks);

    std::shared_ptr<VH::Engine> engine;
    QEngineCallbacks* callbacks;
    std::vector<std::shared_ptr<MediaItem>> items;

public slots:
    void mediaListDidReload();

signals:
    void reloaded();

private:
    static std::shared_ptr<MediaItem> makeItem(const std::shared_ptr<VH::Disk>& disk);
};

class MediaTreeNode : public TreeNode {
public:
    explicit MediaTreeNode(std::shared_ptr<MediaItem> item = nullptr) : item(std::move(item)) {}

    virtual QString name() const;
    virtual quint64 size() const;
    virtual QString sizeText() const;
    virtual QString busName() const;
    virtual QString formatName() const;
    // The disk did not answer when the list was made (VH::Disk::isNotAnswering).
    bool isNotAnswering() const;
    virtual bool isImageFile() const;
    virtual QString imagePath() const;
    virtual QString volumeMountPoint() const;
    virtual QString volumeName() const;
    virtual QString title() const;
    // A card whose only partition is mounted goes by its volume's name.
    virtual QString flatTitle() const;

    std::shared_ptr<VH::Disk> disk() const { return item ? item->disk : nullptr; }

    std::shared_ptr<MediaItem> item;
};

class MediaTreeModel : public TreeModel {
    Q_OBJECT
public:
    enum { FlatPresentation = 1 };

    MediaTreeModel(MediaList* mediaList, int iconSize, std::vector<int> columns, int options,
                   QStringList headers, QObject* parent = nullptr);

    // Rebuilds the rows from the media list: whole disks sorted by name, each
    // with its partitions in the disk's order.
    virtual void reload();
    virtual bool isNodeEnabled(const MediaTreeNode* node) const;
    virtual QString nodeToolTip(const MediaTreeNode* node) const;
    virtual QPixmap nodeIcon(const MediaTreeNode* node) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    MediaTreeNode* mediaNode(const QModelIndex& index) const { return static_cast<MediaTreeNode*>(nodeForIndex(index)); }

    MediaList* mediaList;
    std::vector<int> columns;
    int options;
    QStringList headers;
};
