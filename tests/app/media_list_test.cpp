// The card list: rebuilt from the engine's disk list after each media
// reload, shown flat with volume names, sorted by disk name, with icons.
#include <QIcon>
#include <QSignalSpy>
#include <map>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "app/engine_callbacks.h"
#include "app/media_list.h"
#include "app/small_widgets.h"
#include "engine/media/volume.h"
#include "icon_theme.h"
#include "model_check.h"
#include "scripted_engine.h"
#include "test_support.h"

namespace {

std::shared_ptr<VH::Disk> disk(const std::string& name, uint64_t size, const std::string& mountedAs = "",
                               const std::string& icon = "")
{
    auto d = std::make_shared<VH::Disk>();
    d->setName(name);
    d->setSize(size);
    d->setBusType(1);
    if (!mountedAs.empty()) {
        orvane::Volume v;
        v.setMountPoint("/media/" + mountedAs);
        v.setName(mountedAs);
        d->setVolume(v);
    }
    if (!icon.empty())
        d->setIcons({std::make_shared<orvane::IconHandle>(icon), std::make_shared<orvane::IconHandle>(icon)});
    return d;
}

class MediaListTest : public ::testing::Test {
protected:
    void SetUp() override { engine->setCallbacks(&callbacks); }

    void reload()
    {
        QSignalSpy reloaded(&list, &MediaList::reloaded);
        engine->reloadMedia();
        ASSERT_TRUE(reloaded.wait(5000));
    }

    std::shared_ptr<lutest::ScriptedEngine> engine = std::make_shared<lutest::ScriptedEngine>();
    YBEngineCallbacks callbacks;
    MediaList list{engine, &callbacks};
    MediaTreeModel model{&list, 32, {0, 1}, MediaTreeModel::FlatPresentation, {"Name", "Size"}};
};

}  // namespace

TEST_F(MediaListTest, FlatRowsSortedByDiskNameWithVolumeNames)
{
    // "Zeta" is listed by its one mounted volume "AAA" but sorts as "Zeta".
    auto zeta = disk("Zeta", 8000000000);
    zeta->addChild(disk("zeta1", 8000000000, "AAA"));
    auto beta = disk("Beta", 2000000000);
    beta->addChild(disk("beta1", 1000000000, "ONE"));
    beta->addChild(disk("beta2", 1000000000, "TWO"));
    auto gamma = disk("Gamma", 1000);
    gamma->addChild(disk("gamma1", 1000));  // not mounted
    auto virt = disk("Virtual disk", 10);
    virt->setBusType(9);
    engine->setDisks({zeta, virt, gamma, beta});

    apptest::ModelCheck check(&model);
    reload();
    EXPECT_EQ(list.items.size(), 3u);  // the virtual disk is filtered out
    model.reload();
    ASSERT_EQ(model.rowCount(), 3);
    QStringList titles;
    for (int r = 0; r < 3; ++r)
        titles << model.index(r, 0).data().toString();
    EXPECT_EQ(titles, QStringList({"Beta", "Gamma", "AAA"}));

    QModelIndex betaRow = model.index(0, 0);
    EXPECT_EQ(model.rowCount(betaRow), 2);  // whole disks show their partitions
    QModelIndex part = model.index(1, 0, betaRow);
    EXPECT_EQ(part.data().toString(), "beta2");  // the disk's order, its own name
    EXPECT_EQ(model.rowCount(part), 0);
    EXPECT_EQ(model.index(0, 1).data().toString(), sizeText(2000000000));
    EXPECT_EQ(model.index(0, 1).data(Qt::TextAlignmentRole).toInt(), 134);
    EXPECT_FALSE(model.index(0, 0).data(Qt::TextAlignmentRole).isValid());
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 134);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Name");
    EXPECT_EQ(model.index(0, 0).data(Qt::ToolTipRole).toString(), "");
    EXPECT_FALSE(model.index(0, 0).data(8).isValid());
    EXPECT_EQ(int(model.flags(model.index(0, 0))), 33);
    EXPECT_TRUE(check.failures().isEmpty()) << check.failures().join("\n").toStdString();

    // Not flat: the disk's own name.
    MediaTreeModel tree(&list, 16, {0, 1}, 0, {"Name", "Size"});
    tree.reload();
    EXPECT_EQ(tree.index(2, 0).data().toString(), "Zeta");

    // An empty list still resets the model.
    engine->setDisks({});
    reload();
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.reload();
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(check.failures().isEmpty()) << check.failures().join("\n").toStdString();
}

TEST_F(MediaListTest, IconsFromTheThemeTheWholeDiskOrTheFallbacks)
{
    apptest::TestIconTheme theme;
    auto card = disk("Card", 100, "", "drive-removable-media");
    card->addChild(disk("card1", 100));
    auto bare = disk("Bare", 100);
    auto image = disk("Image", 100);
    image->setImagePath(orvane::u8string("/tmp/lutest-card.img"));
    engine->setDisks({card, bare, image});
    reload();
    model.reload();

    QImage cardIcon = model.index(1, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
    ASSERT_EQ(cardIcon.size(), QSize(32, 32));
    EXPECT_EQ(cardIcon.pixelColor(16, 16), apptest::TestIconTheme::colorOf("drive-removable-media"));
    // The partition has no icon of its own: its disk's.
    std::shared_ptr<MediaItem> partition = list.items[0]->children[0];
    EXPECT_EQ(partition->smallIcon().toImage().pixelColor(8, 8),
              apptest::TestIconTheme::colorOf("drive-removable-media"));
    // Without any: the drive icon, and a file's icon for an image file.
    EXPECT_FALSE(model.index(0, 0).data(Qt::DecorationRole).value<QPixmap>().isNull());
    EXPECT_FALSE(list.items[2]->largeIcon().isNull());
    EXPECT_TRUE(model.nodeIcon(nullptr).isNull());
}

// Without a desktop icon theme (a bare X server): each kind of medium gets a
// picture of its own, and an image file gets a disk image's, not the blank
// page of a generic file.
TEST_F(MediaListTest, EachKindOfMediumHasItsOwnIconWithoutATheme)
{
    const QStringList oldPaths = QIcon::themeSearchPaths();
    const QString oldName = QIcon::themeName();
    lutest::TempDir empty;
    QIcon::setThemeSearchPaths({QString::fromStdString(empty.path())});
    QIcon::setThemeName(QStringLiteral("none"));

    const std::string kinds[] = {"media-flash", "drive-removable-media-usb", "drive-harddisk",
                                 "application-x-raw-disk-image"};
    std::vector<std::shared_ptr<VH::Disk>> disks;
    for (const std::string& kind : kinds)
        disks.push_back(disk("A " + kind, 100, "", kind));
    for (const char* file : {"card.img", "card.bin"}) {
        auto image = disk(std::string("B ") + file, 100);
        image->setImagePath(orvane::u8string(empty / file));
        lutest::write_file(empty / file, std::string(4096, '\0'));
        disks.push_back(image);
    }
    // A device path the user added: no icon of its own, a disk's.
    disks.push_back(disk("C /dev/sdz", 100));
    engine->setDisks(disks);
    reload();
    model.reload();

    const QImage blankPage = IconCache(32).fileIcon().toImage();
    std::map<std::string, QImage> icons;
    for (int row = 0; row < model.rowCount(); ++row) {
        const std::string name = model.index(row, 0).data().toString().toStdString();
        const QImage icon = model.index(row, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
        SCOPED_TRACE(name);
        ASSERT_EQ(icon.size(), QSize(32, 32));
        EXPECT_NE(icon, blankPage);
        icons[name] = icon;
    }
    ASSERT_EQ(icons.size(), 7u);
    // A card, a stick, a disk and an image file: four different pictures;
    // both image files look like the image file the engine reports.
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = i + 1; j < 4; ++j)
            EXPECT_NE(icons["A " + kinds[i]], icons["A " + kinds[j]]) << kinds[i] << " and " << kinds[j];
    EXPECT_EQ(icons["B card.img"], icons["A application-x-raw-disk-image"]);
    EXPECT_EQ(icons["B card.bin"], icons["A application-x-raw-disk-image"]);
    EXPECT_EQ(icons["C /dev/sdz"], icons["A drive-harddisk"]);
    EXPECT_EQ(list.items[0]->smallIcon().size(), QSize(16, 16));

    QIcon::setThemeSearchPaths(oldPaths);
    QIcon::setThemeName(oldName);
}

// A card that did not answer when the list was made is listed all the same,
// told as such in its format column and its tooltip; the others are not.
TEST_F(MediaListTest, ACardThatDoesNotAnswerIsToldAsSuch)
{
    auto stalled = disk("Stalled", 8000000);
    stalled->setNotAnswering(true);
    auto healthy = disk("Healthy", 8000000);
    healthy->setFsType(65);
    engine->setDisks({stalled, healthy});
    reload();
    MediaTreeModel tree(&list, 16, {0, 1, 3}, 0, {"Name", "Size", "Format"});
    tree.reload();
    ASSERT_EQ(tree.rowCount(), 2);
    EXPECT_EQ(tree.index(1, 0).data().toString(), "Stalled");
    EXPECT_EQ(tree.index(1, 2).data().toString(), "Not answering");
    EXPECT_NE(tree.index(1, 0).data(Qt::ToolTipRole).toString(), "");
    EXPECT_EQ(tree.index(0, 2).data().toString(), "FAT12");
    EXPECT_EQ(tree.index(0, 0).data(Qt::ToolTipRole).toString(), "");
}
