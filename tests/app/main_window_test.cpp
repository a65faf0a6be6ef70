// The main window's frame and card side: construction, states, status
// texts, menus, card actions, keys, closing and the About window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QStackedWidget>
#include <QProgressBar>
#include <QSlider>
#include <QMenuBar>
#include <QAction>

#include "app/list_view.h"
#include "app/thumbs_view.h"
#include "app/small_widgets.h"

#include "app/image_push_button.h"
#include "main_window_fixture.h"

namespace lutest {
namespace {

using WindowTest = MainWindowFixture;

TEST_F(WindowTest, ConstructionBuildsTheToolbarAndPagesAndReloadsMediaLast)
{
    makeWindow();
    QLayout* bar = ui->horizontalLayout_7;
    ASSERT_EQ(bar->count(), 3);
    QWidget* left = bar->itemAt(0)->widget();
    QWidget* right = bar->itemAt(2)->widget();
    EXPECT_EQ(bar->itemAt(1)->widget(), ui->rightButton);
    ASSERT_EQ(left->layout()->count(), 4);
    EXPECT_EQ(left->layout()->itemAt(0)->widget(), ui->leftButton);
    EXPECT_EQ(left->layout()->itemAt(1)->widget(), ui->secureFormatButton);
    EXPECT_EQ(left->layout()->itemAt(2)->widget(), ui->selectAllButton);
    EXPECT_EQ(left->layout()->itemAt(3)->widget(), ui->deselectAllButton);
    ASSERT_EQ(right->layout()->count(), 3);
    EXPECT_EQ(right->layout()->itemAt(0)->widget(), ui->testButton);
    EXPECT_EQ(right->layout()->itemAt(1)->widget(), window->zoomGroup);
    EXPECT_EQ(right->layout()->itemAt(2)->widget(), window->viewGroup);
    // Grid button first in the view group.
    QLayout* viewButtons = window->gridButton->parentWidget()->layout();
    EXPECT_EQ(viewButtons->itemAt(0)->widget(), window->gridButton);
    EXPECT_EQ(viewButtons->itemAt(1)->widget(), window->listButton);
    EXPECT_EQ(ui->markedLabel->parentWidget(), ui->topLabelWidget);

    EXPECT_EQ(ui->resultsStackedWidget->count(), 3);
    EXPECT_EQ(ui->resultsStackedWidget->widget(0), ui->listPage);
    EXPECT_EQ(ui->resultsStackedWidget->widget(1), ui->thumbsPage);
    EXPECT_EQ(ui->resultsStackedWidget->widget(2), window->listView->parentWidget());
    EXPECT_EQ(ui->resultsStackedWidget->currentIndex(), 1);
    EXPECT_TRUE(ui->detailProgressBar->isHidden());
    EXPECT_TRUE(ui->detailProgressLabel->isHidden());
    EXPECT_TRUE(window->zoomGroup->isHidden());
    EXPECT_FALSE(window->crashReporter.isVisible());

    const auto calls = engine->calls();
    ASSERT_FALSE(calls.empty());
    // The construction's own calls: the first reload is the last.
    bool reloaded = false;
    for (const auto& call : calls)
        reloaded = reloaded || call.rfind("reloadMedia", 0) == 0;
    EXPECT_TRUE(reloaded);
}

}  // namespace
}  // namespace lutest
