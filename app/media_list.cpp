/*
 * Turns the engine's disks into items the interface can keep, and those into rows a view can draw.
 * When the callbacks signal a media reload, MediaList builds a fresh item tree and emits reloaded;
 * a separate call to the model's reload() then turns the items into a node tree of its own. Nodes
 * share ownership of their items, so rows already shown stay usable after the list has been
 * cleared. Texts are read from the disk at each request, while icons are cached in the items.
 */
#include "app/media_list.h"

#include <QCoreApplication>
#include <QMimeDatabase>
#include <algorithm>

#include "app/engine_callbacks.h"
#include "app/platform_glue.h"
#include "app/small_widgets.h"

namespace {

// Passes the length along, so the conversion does not rely on a terminating zero.
QString fromUtf8(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

}  // namespace

MediaItem::MediaItem(std::shared_ptr<VH::Disk> disk_) : disk(std::move(disk_)) {}

QPixmap MediaItem::largeIcon()
{
    return icon(32, largeIcon_);
}

QPixmap MediaItem::smallIcon()
{
    return icon(16, smallIcon_);
}

// The steps run only while the caller's cache is still null, and the result stays there for the
// next request. The parent is asked through its own getter, so its cache fills too. As the parent
// ends in its own fallback, a partition reaches fallbackIcon only if the parent's result was null
// as well.
QPixmap MediaItem::icon(int n, QPixmap& cache)
{
    if (cache.isNull())
        cache = OV::diskIconPixmap(n < 17 ? disk->primaryIcon() : disk->secondaryIcon(), n);
    // n must match the cache passed in: 32 goes with largeIcon_, and other sizes ask the parent
    // for its small icon.
    if (cache.isNull() && parent)
        cache = n == 32 ? parent->largeIcon() : parent->smallIcon();
    if (cache.isNull())
        cache = fallbackIcon(n);
    return cache;
}

QPixmap MediaItem::fallbackIcon(int n) const
{
    IconCache cache(n);
    if (disk->isImageFile()) {
        QString path = QString::fromStdString(disk->imagePath().str());
        // The file's own icon is its type's from the MIME database and the
        // icon theme: Qt's file-icon provider knows no file types without a
        // desktop and answered every file with the blank page of a generic
        // one. A type without an icon gets a disk image's, which the file is.
        QPixmap& entry = cache[path];
        // entry refers into the cache, so an icon found here is stored under the path. The generic
        // file icon returned last is not.
        if (entry.isNull())
            entry = OV::fileTypeIcon(QMimeDatabase().mimeTypeForFile(path).name(), n);
        if (entry.isNull())
            entry = cache.render(OV::themeIcon(QStringLiteral("application-x-raw-disk-image")));
        if (entry.isNull())
            return cache.fileIcon();
        return entry;
    }
    // The provider's drive is the style's small built-in picture unless the
    // theme has a disk: the theme's disk, else our own, comes first.
    QPixmap& drive = cache[QStringLiteral("_drive_")];
    if (drive.isNull())
        drive = cache.render(OV::themeIcon(QStringLiteral("drive-harddisk")));
    if (drive.isNull())
        drive = cache.render(QFileIconProvider::Drive);
    return drive;
}

// The list starts empty and is first filled by a reload. Without callbacks nothing is connected,
// and mediaListDidReload has to be called directly.
MediaList::MediaList(std::shared_ptr<VH::Engine> engine_, QEngineCallbacks* callbacks_)
    : engine(std::move(engine_)), callbacks(callbacks_)
{
    if (callbacks)
        connect(callbacks, &QEngineCallbacks::engineMediaListDidReload, this, &MediaList::mediaListDidReload);
}

// Builds the item for a disk and, by recursion, for everything below it, keeping the disk's own
// order.
std::shared_ptr<MediaItem> MediaList::makeItem(const std::shared_ptr<VH::Disk>& disk)
{
    auto item = std::make_shared<MediaItem>(disk);
    for (size_t i = 0; i < disk->childCount(); ++i) {
        std::shared_ptr<MediaItem> child = makeItem(disk->childAt(i));
        // A plain pointer, because the parent already owns the child through children; a shared
        // one would form a cycle that never frees. It holds only while the parent item lives.
        child->parent = item.get();
        item->children.push_back(child);
    }
    return item;
}

void MediaList::mediaListDidReload()
{
    // Clearing comes first, so without an engine the list ends up empty. Listeners are told in
    // either case, after the new items are complete.
    items.clear();
    if (engine)
        for (const std::shared_ptr<VH::Disk>& disk : engine->disks())
            if (disk)
                items.push_back(makeItem(disk));
    Q_EMIT reloaded();
}

QString MediaTreeNode::name() const
{
    return item ? fromUtf8(item->disk->name()) : QString();
}

quint64 MediaTreeNode::size() const
{
    return item ? item->disk->size() : 0;
}

QString MediaTreeNode::sizeText() const
{
    // The leading :: is needed: inside the class, the plain name would find this method instead of
    // the free function.
    return item ? ::sizeText(static_cast<qint64>(item->disk->size())) : QString();
}

QString MediaTreeNode::busName() const
{
    return item ? fromUtf8(item->disk->busName()) : QString();
}

QString MediaTreeNode::formatName() const
{
    // Tested before the format is read, so a silent disk shows this text whatever its formatName()
    // holds.
    if (isNotAnswering())
        return QCoreApplication::translate("MediaList", "Not answering");
    return item ? fromUtf8(item->disk->formatName()) : QString();
}

bool MediaTreeNode::isNotAnswering() const
{
    return item && item->disk->isNotAnswering();
}

bool MediaTreeNode::isImageFile() const
{
    return item && item->disk->isImageFile();
}

QString MediaTreeNode::imagePath() const
{
    return item ? fromUtf8(item->disk->imagePath().str()) : QString();
}

QString MediaTreeNode::volumeMountPoint() const
{
    return item ? fromUtf8(item->disk->volumeMountPoint().str()) : QString();
}

QString MediaTreeNode::volumeName() const
{
    return item ? fromUtf8(item->disk->volumeName().str()) : QString();
}

QString MediaTreeNode::title() const
{
    return name();
}

QString MediaTreeNode::flatTitle() const
{
    if (!item)
        return QString();
    // A temporary node around the single child reuses the null checks and text conversion of the
    // getters. With two partitions, or one that is not mounted, the disk's own name is used.
    if (item->children.size() == 1) {
        MediaTreeNode only(item->children.front());
        if (!only.volumeMountPoint().isEmpty())
            return only.volumeName();
    }
    return name();
}

MediaTreeModel::MediaTreeModel(MediaList* mediaList_, int iconSize, std::vector<int> columns_, int options_,
                               QStringList headers_, QObject* parent)
    : TreeModel(iconSize, parent),
      mediaList(mediaList_),
      columns(std::move(columns_)),
      options(options_),
      headers(std::move(headers_))
{
}

void MediaTreeModel::reload()
{
    auto* newRoot = new MediaTreeNode();
    if (mediaList && !mediaList->items.empty()) {
        std::vector<std::shared_ptr<MediaItem>> items = mediaList->items;
        for (const auto& item : items) {
            auto* node = new MediaTreeNode(item);
            // Only direct children become nodes; anything deeper in the item tree gets no row.
            for (const auto& child : item->children)
                node->appendChild(new MediaTreeNode(child));
            newRoot->appendChild(node);
        }
    }
    // Sorting is done on the new tree before setRoot hands it to the model, so the rows never
    // change order while shown. Only the top level is sorted.
    std::sort(newRoot->children.begin(), newRoot->children.end(), [](TreeNode* a, TreeNode* b) {
        return QString::localeAwareCompare(static_cast<MediaTreeNode*>(a)->name(),
                                           static_cast<MediaTreeNode*>(b)->name()) < 0;
    });
    setRoot(newRoot);
    Q_EMIT dataChanged(QModelIndex(), QModelIndex());
}

bool MediaTreeModel::isNodeEnabled(const MediaTreeNode*) const
{
    return true;
}

QString MediaTreeModel::nodeToolTip(const MediaTreeNode* node) const
{
    // A card that did not answer is listed all the same, unread: the user
    // may still scan it.
    if (node && node->isNotAnswering())
        return QCoreApplication::translate("MediaList",
                                           "This disk did not answer when it was read: its partitions and file "
                                           "system are not known. It can still be scanned.");
    return QString();
}

QPixmap MediaTreeModel::nodeIcon(const MediaTreeNode* node) const
{
    if (!node || !node->item)
        return QPixmap();
    // The same limit of 17 as in MediaItem::icon: a model made for 16 pixels takes the small icon,
    // larger ones the 32 pixel one.
    return icons.size.width() < 17 ? node->item->smallIcon() : node->item->largeIcon();
}

int MediaTreeModel::rowCount(const QModelIndex& parent) const
{
    // In the flat form a row that itself has a parent row reports no children; top-level rows
    // still count theirs.
    if ((options & FlatPresentation) && parent.isValid() && parent.parent().isValid())
        return 0;
    // By Qt's convention only the first column carries children.
    if (parent.column() > 0)
        return 0;
    TreeNode* node = nodeForIndex(parent);
    return node ? node->childCount() : 0;
}

int MediaTreeModel::columnCount(const QModelIndex&) const
{
    return static_cast<int>(columns.size());
}

QVariant MediaTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || role > Qt::TextAlignmentRole)
        return QVariant();
    const MediaTreeNode* node = mediaNode(index);
    // Translates the view's column into a field number. With columns {0, 3}, view column 1 shows
    // the format name. A column past the end becomes -1 and matches no field.
    const int column = index.column() < static_cast<int>(columns.size()) ? columns[index.column()] : -1;
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case 0: return (options & FlatPresentation) ? node->flatTitle() : node->title();
        case 1: return node->sizeText();
        case 2: return node->busName();
        case 3: return node->formatName();
        default: return QVariant();
        }
    case Qt::DecorationRole:
        if (column == 0)
            return nodeIcon(node);
        return QVariant();
    case Qt::ToolTipRole: return nodeToolTip(node);
    case Qt::TextAlignmentRole:
        if (column == 1)
            return 134;
        return QVariant();
    default: return QVariant();
    }
}

QVariant MediaTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return QVariant();
    if (role == Qt::DisplayRole && section >= 0 && section < headers.size())
        return headers.at(section);
    if (role == Qt::TextAlignmentRole && section == 1)
        return 134;
    return QVariant();
}

Qt::ItemFlags MediaTreeModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // isNodeEnabled is virtual and true here, so this branch serves subclasses that grey out some
    // rows.
    if (!isNodeEnabled(mediaNode(index)))
        return Qt::ItemIsSelectable;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}
