/*
 * Checks the window helpers at two levels. The placement functions get plain numbers and need no
 * window, while the icon, centring and tooltip tests act on real Qt widgets. Where an effect hangs
 * on a timer, the test runs the event loop with pump or pump_until between the action and the
 * check. The tooltip tests share a fixture that makes a fresh button and sends it enter, leave and
 * press events directly, so the real pointer plays no part.
 */
#include "foundation/ui/window_utils.hpp"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "foundation/ui/ui_test_support.hpp"
#include "foundation/ui/window_metrics.hpp"

namespace varnix {
namespace {

using ui_test::pump;
using ui_test::pump_until;

TEST(WindowGeometry, CenterPlacementAndText) {
    struct Case {
        QSize screen;
        int width, height;
        std::string text;
    };
    // Each corner is half the space left over, raised to 0 when negative: (1920 - 460) / 2 = 730
    // and (1080 - 220) / 2 = 430. For 461x221 the halves are 729.5 and 429.5, giving 729 and 429.
    // In the last row y would be (600 - 700) / 2 = -50, so it becomes 0.
    const Case cases[] = {
        {{1920, 1080}, 460, 220, "460x220+730+430"},
        {{1920, 1080}, 2000, 300, "2000x300+0+390"},  // wider than the screen: x is 0
        {{1920, 1080}, 461, 221, "461x221+729+429"},  // halves rounded down
        {{800, 600}, 800, 700, "800x700+0+0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(placement_text(center_placement(c.screen, c.width, c.height)), c.text);
    }
}

TEST(WindowGeometry, FittedContentHeight) {
    struct Case {
        int content, min_height, screen_height, margin, expected;
    };
    // The ceiling is the screen height less the margin: 1080 - 100 = 980 cuts 1200, lets 600
    // through, and 250 is raised to the minimum. In the last row 350 - 100 = 250 lies below the
    // minimum of 300, so the minimum wins and the window may use part of the margin.
    const Case cases[] = {
        {1200, 300, 1080, 100, 980},
        {250, 300, 1080, 100, 300},
        {600, 300, 1080, 100, 600},
        {1200, 300, 350, 100, 300},  // available height is min_height on a short screen
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fitted_content_height(c.content, c.min_height, c.screen_height, c.margin), c.expected)
            << c.content << " on " << c.screen_height;
    }
}

TEST(WindowGeometry, TooltipPosition) {
    EXPECT_EQ(tooltip_position({100, 100}, {1920, 1080}, {200, 40}), QPoint(114, 118));
    // x would be 1900 + 14 = 1914, but the right edge allows only 1920 - 200 - 4 = 1716. y stays
    // 1000 + 18 = 1018, since the limit there is 1080 - 40 - 4 = 1036; each axis is limited on its
    // own.
    EXPECT_EQ(tooltip_position({1900, 1000}, {1920, 1080}, {200, 40}), QPoint(1716, 1018));
    EXPECT_EQ(tooltip_position({1900, 1070}, {1920, 1080}, {200, 40}), QPoint(1716, 1036));
    // The tooltip is larger than the screen, so the edge limits are negative (100 - 300 - 4 =
    // -204); the floor of 0 has to be applied after them.
    EXPECT_EQ(tooltip_position({10, 10}, {100, 50}, {300, 80}), QPoint(0, 0));  // never off the top-left
}

TEST(WindowGeometry, CollectInputFrames) {
    QWidget parameters;
    QWidget martingale;
    const std::map<std::string, bool> enabled{{"sova", false}, {"kelda", false}, {"zimra", true}};
    EXPECT_EQ(collect_input_frames(&parameters, "zimra", enabled, &martingale),
              (std::vector<QWidget*>{&parameters, &martingale}));
    EXPECT_EQ(collect_input_frames(&parameters, "sova", enabled, &martingale), std::vector<QWidget*>{&parameters});
    // Enabled for the plan but called without a martingale frame: the result must hold no null
    // pointer.
    EXPECT_EQ(collect_input_frames(&parameters, "zimra", enabled), std::vector<QWidget*>{&parameters});
    // A plan with no entry in the map counts as off.
    EXPECT_EQ(collect_input_frames(&parameters, "other", enabled, &martingale), std::vector<QWidget*>{&parameters});
}

TEST(WindowPlacement, CenterWindowUsesTheScreenAndRepeats) {
    QWidget window;
    const QSize screen = window_screen_size(&window);
    ASSERT_FALSE(screen.isEmpty());
    EXPECT_EQ(get_center_geometry(&window, 200, 100),
              placement_text(center_placement(screen, 200, 100)));
    center_window(&window, 200, 100);
    window.show();
    window.move(0, 0);  // a stray placement while mapping is corrected by the repetitions
    // 120 ms outlasts the repetition at 75 ms, so the position is read after the last correction.
    pump(120);
    const WindowPlacement expected = center_placement(screen, 200, 100);
    EXPECT_EQ(window.size(), QSize(200, 100));
    EXPECT_EQ(window.pos(), QPoint(expected.x, expected.y));
}

TEST(WindowPlacement, CenterToContentFitsTheHeight) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // With the default constraint the layout would impose its own minimum height on the window,
    // and the 5000 pixel child below would keep it from shrinking to the fitted height.
    layout->setSizeConstraint(QLayout::SetNoConstraint);  // content taller than the window is cut
    auto* tall = new QWidget(&window);
    tall->setMinimumHeight(250);
    layout->addWidget(tall);
    const auto [width, height] = center_window_to_content(&window, 420, 300);
    EXPECT_EQ(width, 420);
    EXPECT_EQ(height, 300);  // content asks less than the minimum

    tall->setMinimumHeight(5000);
    const int screen_height = window_screen_size(&window).height();
    // The default margin of 100 applies here. std::max keeps the expectation right on a screen
    // lower than 400 pixels, where the minimum of 300 takes over.
    EXPECT_EQ(center_window_to_content(&window, 420, 300).second, std::max(300, screen_height - 100));
    EXPECT_EQ(window.height(), std::max(300, screen_height - 100));
}

TEST(WindowIcon, MissingFileLeavesWindowUnchanged) {
    QWidget window;
    EXPECT_FALSE(set_window_icon_from(&window, "/nonexistent/varnix/icon.ico"));
    // A widget without an icon of its own reports the application's icon, so "unchanged" means
    // either no icon or that one, recognised by its cache key.
    EXPECT_TRUE(window.windowIcon().isNull() || window.windowIcon().cacheKey() == QApplication::windowIcon().cacheKey());
    // A file that exists but holds no image takes a different path from a missing one, and must be
    // refused as well.
    const std::filesystem::path not_an_image = std::filesystem::path(VARNIX_SOURCE_RESOURCES_DIR) / "images" /
                                               "make_images.sh";
    EXPECT_FALSE(set_window_icon_from(&window, not_an_image));
}

TEST(WindowIcon, ProgramIconLoads) {
    QWidget window;
    const std::filesystem::path icon =
        std::filesystem::path(VARNIX_SOURCE_RESOURCES_DIR) / "images" / "image_icon_kelda_150x150.ico";
    ASSERT_TRUE(set_window_icon_from(&window, icon));
    // A QIcon can be non-null and still have no picture in it, so the test asks for its sizes.
    EXPECT_FALSE(window.windowIcon().availableSizes().isEmpty());
}

// The fixture owns a parentless button; the tooltip installed on it is its child and is destroyed
// with it.
class Tooltip : public ::testing::Test {
protected:
    void SetUp() override {
        button = new QPushButton("Start");
        // Away from the pointer, so only the events these tests send reach it.
        button->setGeometry(QCursor::pos().x() + 200, QCursor::pos().y() + 200, 80, 30);
        button->show();
        pump(20);
    }
    // Deleting null does nothing, which lets a test destroy the button itself as long as it then
    // clears the pointer.
    void TearDown() override { delete button; }

    // sendEvent delivers before it returns, so the tooltip's event filter has already run when the
    // next check is made, and the event can live on the stack.
    void enter() {
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(button, &event);
    }
    void leave() {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(button, &event);
    }
    void press() {
        QMouseEvent event(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(button, &event);
    }

    QPushButton* button = nullptr;
};

TEST_F(Tooltip, ShowsAfterTheDelayWithItsText) {
    HoverTooltip* tip = install_tooltip(button, "Base stake of the next order", 30);
    enter();
    EXPECT_TRUE(tip->is_pending());
    // Entering only starts the delay; no window exists until the timer fires.
    EXPECT_EQ(tip->tooltip_window(), nullptr);
    ASSERT_TRUE(pump_until([&] { return tip->tooltip_window() != nullptr; }));
    EXPECT_TRUE(tip->tooltip_window()->isVisible());
    EXPECT_TRUE(tip->tooltip_window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(tip->tooltip_window()->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(tip->label()->text(), "Base stake of the next order");
    EXPECT_NE(tip->label()->styleSheet().indexOf("#1E293B"), -1);

    tip->set_text("Changed while shown");
    EXPECT_EQ(tip->label()->text(), "Changed while shown");
    leave();
    // No pump comes before this check: leaving must drop the window at once, not at the next turn
    // of the event loop.
    EXPECT_EQ(tip->tooltip_window(), nullptr);
}

TEST_F(Tooltip, LeavingBeforeTheDelayShowsNothing) {
    HoverTooltip* tip = install_tooltip(button, "text", 40);
    enter();
    leave();
    // Well past the 40 ms delay, so a timer that survived the leave would have shown the tooltip
    // by now.
    pump(100);
    EXPECT_EQ(tip->tooltip_window(), nullptr);
    EXPECT_FALSE(tip->is_pending());
}

TEST_F(Tooltip, PressHidesUntilTheNextEnter) {
    HoverTooltip* tip = install_tooltip(button, "text", 20);
    enter();
    ASSERT_TRUE(pump_until([&] { return tip->tooltip_window() != nullptr; }));
    press();
    EXPECT_EQ(tip->tooltip_window(), nullptr);
    pump(60);
    EXPECT_EQ(tip->tooltip_window(), nullptr);  // no new show without a new enter
    leave();
    enter();
    EXPECT_TRUE(pump_until([&] { return tip->tooltip_window() != nullptr; }));
}

TEST_F(Tooltip, EmptyTextNeverShows) {
    HoverTooltip* tip = install_tooltip(button, "", 10);
    enter();
    pump(60);
    EXPECT_EQ(tip->tooltip_window(), nullptr);
}

// The second delay of 50 is ignored and the 700 of the first install stays; only the text is
// replaced. The child count and the property both confirm that no second event filter was added.
TEST_F(Tooltip, SecondInstallKeepsOneTooltipAndFirstDelay) {
    HoverTooltip* first = install_tooltip(button, "first", 700);
    HoverTooltip* second = install_tooltip(button, "second", 50);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->text(), "second");
    EXPECT_EQ(second->delay_ms(), 700);
    EXPECT_EQ(button->findChildren<HoverTooltip*>().size(), 1);
    EXPECT_EQ(button->property("_varnix_tooltip").value<QObject*>(), first);
}

TEST_F(Tooltip, DefaultDelayIs500AndDestroyingTheControlCleansUp) {
    HoverTooltip* tip = install_tooltip(button, "text");
    EXPECT_EQ(tip->delay_ms(), 500);
    // QPointer turns null when its object is destroyed, so it can be examined after the button is
    // gone, unlike the raw pointer.
    QPointer<HoverTooltip> guard(tip);
    delete button;
    button = nullptr;
    EXPECT_TRUE(guard.isNull());
}

}  // namespace
}  // namespace varnix
