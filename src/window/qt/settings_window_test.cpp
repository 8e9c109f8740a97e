// The Settings window on real Qt windows (offscreen) with the Settings feature switched on and the
// settings file in a temporary storage root: the gear opens and closes it, where it is placed, and
// the one Save across both sections with its rollback.
#include "window/qt/settings_window.hpp"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/test_scaffold.hpp"
#include "foundation/ui/ui_test_support.hpp"
#include "window/qt/trading_form.hpp"
#include "window/qt/trading_window.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

// Starts from the default table and turns on one switch, so the remaining switches keep their
// defaults in these tests.
DeveloperSwitches feature_on() {
    DeveloperSwitches switches;
    switches.SETTINGS_FEATURE_ENABLED = true;
    return switches;
}
// SetUp hands out the address of this table, so it sits at namespace scope and outlives each test
// that reads it.
const DeveloperSwitches FEATURE_ON = feature_on();

// SetUp installs the switch table before a test builds the form, because the gear is created only
// while the feature is on. The test body then calls open_trading_window, and TearDown destroys the
// widgets before the shipped table comes back.
class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override { use_settings_switches(&FEATURE_ON); }
    void TearDown() override {
        // Pending events are handled while the trading window still exists, and once more after it
        // is destroyed. The table is restored last, so no widget of this test is alive when the
        // feature switches back.
        ui_test::pump(10);
        master.reset();
        ui_test::pump(10);
        use_settings_switches(nullptr);
    }

    TradingGUI& open_trading_window(QPoint where = {40, 40}) {
        master = std::make_unique<QWidget>();
        // Qt::Window makes this a top-level window although it has a parent. The parent still owns
        // it, so resetting master deletes the trading window and the raw pointer must not be used
        // after that.
        window = new QWidget(master.get(), Qt::Window);
        TradingGUI& created = create_trading_gui(window, nullptr, "kelda", nullptr);
        window->move(where);
        window->show();
        ui_test::pump(20);
        return created;
    }
    // Looks the button up by object name on each call and gives null when the form was built
    // without a gear. click_gear dereferences the result, so it needs the feature on.
    QPushButton* gear() { return window->findChild<QPushButton*>("settings_button"); }
    // Serves for opening and for closing: the result is the new window after an opening click and
    // null after a closing one.
    QWidget* click_gear(TradingGUI& gui) {
        gear()->click();
        ui_test::pump(20);
        return settings_window_of(gui);
    }
    template <class W>
    static W* in(QWidget* settings, const char* name) {
        return settings->findChild<W*>(name);
    }
    static void set_field(QWidget* settings, const char* name, const QString& text) {
        // QAbstractSpinBox has no public setter for its text, so the text goes into its inner line
        // edit. That also lets a test enter text that is no whole number, such as "1.5".
        in<QAbstractSpinBox>(settings, name)->findChild<QLineEdit*>()->setText(text);
    }
    static void save(QWidget* settings) {
        // click() runs the button's slot before it returns, so a test that expects a message must
        // arm its answer before calling this. The pump afterwards lets a closed window finish its
        // deletion.
        in<QPushButton>(settings, "settings_save_button")->click();
        ui_test::pump(20);
    }
    std::filesystem::path settings_file() const { return trade_plan_settings_path(); }

    // Must stay declared above data_root, whose initialiser reads this folder's path. Members are
    // destroyed in reverse order, so the environment variable is restored before the folder goes.
    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    std::unique_ptr<QWidget> master;
    QWidget* window = nullptr;
};

TEST_F(SettingsWindowTest, TheGearOpensTheWindowAndClosesAnOpenOne) {
    TradingGUI& gui = open_trading_window();
    ASSERT_NE(gear(), nullptr);
    QWidget* settings = click_gear(gui);
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->windowTitle(), "Varnix Settings");
    EXPECT_EQ(settings->parentWidget(), window);  // owned by the trading window
    EXPECT_NE(settings->findChild<QWidget*>("settings_section_session_run"), nullptr);
    EXPECT_NE(settings->findChild<QWidget*>("settings_section_percentage_change"), nullptr);

    // A QPointer turns null when its object is destroyed, which tells a deleted window from one
    // that is merely hidden.
    const QPointer<QWidget> first(settings);
    EXPECT_EQ(click_gear(gui), nullptr);
    EXPECT_TRUE(first.isNull());

    // Closed by its own frame, the next click opens a fresh one.
    QWidget* again = click_gear(gui);
    ASSERT_NE(again, nullptr);
    const QPointer<QWidget> second(again);
    // Takes the path that bypasses the gear. The form must still forget the window, or the next
    // click would count as closing it instead of opening a new one.
    again->close();
    ui_test::pump(20);
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(settings_window_of(gui), nullptr);
    EXPECT_NE(click_gear(gui), nullptr);
}

TEST_F(SettingsWindowTest, WithTheFeatureOffThereIsNoGearAndNothingOpens) {
    // Undoes SetUp's table before the form is built, so this test relies on the shipped table
    // having the feature off.
    use_settings_switches(nullptr);
    TradingGUI& gui = open_trading_window();
    EXPECT_EQ(gear(), nullptr);
    // Without a gear to click, the operation is called directly to show that it checks the switch
    // itself.
    open_settings(gui);
    EXPECT_EQ(settings_window_of(gui), nullptr);
}

TEST_F(SettingsWindowTest, TheWindowOpensJustRightOfAndBelowTheGearInsideTheScreen) {
    TradingGUI& gui = open_trading_window({20, 20});
    // The gear sits at the right of a wide window: bring it to the left of the (small) test screen
    // and read both places at once, before the platform settles the moved window.
    window->move(window->pos() + QPoint(100 - gear()->mapToGlobal(QPoint(0, 0)).x(), 0));
    gear()->click();
    QWidget* settings = settings_window_of(gui);
    ASSERT_NE(settings, nullptr);
    // Width and height as local coordinates give the point one past the gear's last pixel, the
    // same corner the position cases below start from.
    const QPoint gear_corner = gear()->mapToGlobal(QPoint(gear()->width(), gear()->height()));
    // Guards the exact comparison below: a window that did not fit would be pulled back from the
    // preferred place.
    ASSERT_LT(gear_corner.x() + settings->width(), 600);  // room enough: the preferred place is kept
    const QPoint expected = gear_corner + QPoint(SETTINGS_HORIZONTAL_OFFSET, SETTINGS_VERTICAL_OFFSET);
    EXPECT_EQ(settings->pos(), expected) << settings->x() << "," << settings->y() << " vs " << expected.x() << ","
                                         << expected.y();
    ui_test::pump(20);

    // Near the bottom-right corner the window is pulled back 8 px inside the available area.
    const QRect screen = window->screen()->availableGeometry();
    // This click closes the open window, so that the next one opens a new window and computes its
    // place again.
    click_gear(gui);
    // QRect::right() is the last column inside the screen, hence the + 1 that puts the window's
    // right edge flush with it. The top goes 60 px above the last row, which leaves no room below
    // the gear.
    window->move(screen.right() - window->width() + 1, screen.bottom() - 60);
    // At once, as above: once the platform has settled the moved window back inside the screen,
    // its gear has room below it again.
    gear()->click();
    settings = settings_window_of(gui);
    ASSERT_NE(settings, nullptr);
    const QRect placed(settings->pos(), settings->size());
    EXPECT_TRUE(screen.adjusted(8, 8, -8, -8).contains(placed)) << placed.x() << "," << placed.y();
    // Lying inside the margins would also hold for a window placed too far left or up. These two
    // equalities require it to touch both the right and the bottom margin.
    EXPECT_EQ(placed.x() + placed.width(), screen.x() + screen.width() - SETTINGS_SCREEN_MARGIN);
    EXPECT_EQ(placed.y() + placed.height(), screen.y() + screen.height() - SETTINGS_SCREEN_MARGIN);
}

TEST(SettingsWindowPosition, KeepsTheMarginFromTheWorkArea) {
    const ScreenRect area{0, 0, 1000, 800};
    // Right edge, worked through: the preferred x is 900 + 20 + 8 = 928, but 928 + 300 passes 992,
    // so x becomes 1000 - 8 - 300 = 692, while y stays 50 + 20 + 4 = 74. For the oversized window
    // the same step gives 1000 - 8 - 1200 = -208, and the left margin then lifts it to 8.
    struct Case {
        QRect gear;
        QSize size;
        QPoint expected;
    } cases[] = {
        {{100, 50, 20, 20}, {300, 200}, {128, 74}},     // room: right of and below the gear
        {{900, 50, 20, 20}, {300, 200}, {692, 74}},     // right edge: moved left
        {{100, 700, 20, 20}, {300, 200}, {128, 592}},   // bottom edge: moved up
        {{100, 50, 20, 20}, {1200, 900}, {8, 8}},       // larger than the area: its top-left margin
        {{-50, -50, 20, 20}, {300, 200}, {8, 8}},       // left of and above the area
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settings_window_position(c.gear, c.size, area), c.expected) << c.gear.x() << "," << c.gear.y();
    }
    // A work area left of the origin, given as left, top, right and bottom edges. The preferred x
    // of 128 lies beyond its right edge at 0, so x becomes 0 - 8 - 300 = -308. Negative
    // coordinates must not be clamped to zero.
    EXPECT_EQ(settings_window_position({100, 50, 20, 20}, {300, 200}, {-1920, 0, 0, 1080}), QPoint(-308, 74));
}

TEST_F(SettingsWindowTest, AnInvalidSessionRunParameterShowsItsErrorAndKeepsTheWindow) {
    TradingGUI& gui = open_trading_window();
    QWidget* settings = click_gear(gui);
    ASSERT_NE(settings, nullptr);
    in<QComboBox>(settings, "session_run_mode_combobox")->setCurrentText("Run N Sessions");
    // isVisible() is true only when the ancestors are visible too, so these row checks need the
    // Settings window to be open.
    EXPECT_TRUE(in<QWidget>(settings, "session_count_row")->isVisible());
    EXPECT_FALSE(in<QWidget>(settings, "net_win_target_row")->isVisible());
    set_field(settings, "session_count_spinbox", "1.5");  // a key stroke the field accepts
    // A valid edit in the other section, there to show that one section's error also holds back
    // the edits of the rest.
    in<QComboBox>(settings, "percentage_change_combobox")->setCurrentText("Disabled");

    QString shown;
    // Armed before the Save because the message appears during the click. The texts are copied out
    // here, while the popup exists.
    ui_test::answer_next_message([&](QWidget* popup) {
        shown = popup->windowTitle();
        for (auto* label : popup->findChildren<QLabel*>()) shown += "|" + label->text();
    });
    save(settings);
    EXPECT_TRUE(shown.contains("Session Run")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Number of Sessions must be a positive whole number.")) << shown.toStdString();
    EXPECT_EQ(settings_window_of(gui), settings);
    EXPECT_TRUE(settings->isVisible());
    // Neither section changed anything, and nothing was written.
    EXPECT_EQ(gui.session_run_mode_var.get(), "Single Session");
    EXPECT_EQ(gui.session_run_count_var.get(), "1");
    EXPECT_TRUE(gui.percentage_change_enabled_var.get());
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    // Corrected, one Save commits both sections, writes the file and closes the window.
    in<QComboBox>(settings, "session_run_mode_combobox")->setCurrentText("Either Net Limit");
    // The rejected "1.5" is still in the row that is now hidden, and the Save below must succeed
    // all the same: a parameter the chosen mode does not use may not block it.
    EXPECT_FALSE(in<QWidget>(settings, "session_count_row")->isVisible());
    EXPECT_TRUE(in<QWidget>(settings, "net_loss_limit_row")->isVisible());
    // The spaces are deliberate: validation has to accept them, and the file is expected to hold
    // the text untrimmed as " 3 ".
    set_field(settings, "net_win_target_spinbox", " 3 ");
    set_field(settings, "net_loss_limit_spinbox", "2");
    save(settings);
    EXPECT_EQ(settings_window_of(gui), nullptr);
    EXPECT_EQ(gui.session_run_mode_var.get(), "Either Net Limit");
    EXPECT_FALSE(gui.percentage_change_enabled_var.get());
    EXPECT_EQ(session_run_status_label(gui)->text(), "Session Run: Either Net Limit");
    const auto written = nlohmann::json::parse(std::ifstream(settings_file()));
    EXPECT_EQ(written["SESSION_RUN_MODE"], "Either Net Limit");
    EXPECT_EQ(written["SESSION_RUN_WIN_TARGET"], " 3 ");
    // The switch is stored as a JSON boolean, unlike the win target, which is stored as text.
    EXPECT_EQ(written["PERCENTAGE_CHANGE_ENABLED"], false);
}

TEST_F(SettingsWindowTest, AWindowClosedWhileItsErrorIsShownEndsTheSaveWithoutCommitting) {
    TradingGUI& gui = open_trading_window();
    QWidget* settings = click_gear(gui);
    ASSERT_NE(settings, nullptr);
    const QPointer<QWidget> guarded(settings);
    in<QComboBox>(settings, "session_run_mode_combobox")->setCurrentText("Run N Sessions");
    set_field(settings, "session_count_spinbox", "0");
    in<QComboBox>(settings, "percentage_change_combobox")->setCurrentText("Disabled");
    // The gear toggles, so clicking it while the error is up closes the Settings window in the
    // middle of its own Save. After validation returns, the Save must not touch that window or
    // commit the pending "Disabled". From here on the test looks at the window only through the
    // guarded pointer.
    ui_test::answer_next_message([&](QWidget*) { gear()->click(); });
    save(settings);
    ui_test::pump(20);
    EXPECT_TRUE(guarded.isNull());
    EXPECT_EQ(settings_window_of(gui), nullptr);
    EXPECT_TRUE(gui.percentage_change_enabled_var.get());
    EXPECT_EQ(gui.session_run_mode_var.get(), "Single Session");
}

TEST_F(SettingsWindowTest, AFailingSaveRollsEverySectionBack) {
    TradingGUI& gui = open_trading_window();
    // A committed value other than the initial "1", so that finding "4" afterwards proves the
    // snapshot was restored and not a default.
    gui.session_run_count_var.set("4");
    // The settings file cannot be replaced: a folder with content sits at its path.
    std::filesystem::create_directories(settings_file() / "in_the_way");
    QWidget* settings = click_gear(gui);
    ASSERT_NE(settings, nullptr);
    in<QComboBox>(settings, "session_run_mode_combobox")->setCurrentText("Run N Sessions");
    // A valid count, so validation passes and the failure comes from writing the file, when both
    // sections have already committed.
    set_field(settings, "session_count_spinbox", "7");
    in<QComboBox>(settings, "percentage_change_combobox")->setCurrentText("Disabled");
    save(settings);
    EXPECT_EQ(settings_window_of(gui), settings);
    EXPECT_EQ(gui.session_run_mode_var.get(), "Single Session");
    EXPECT_EQ(gui.session_run_count_var.get(), "4");
    EXPECT_TRUE(gui.percentage_change_enabled_var.get());
    EXPECT_TRUE(std::filesystem::is_directory(settings_file()));
}

TEST_F(SettingsWindowTest, AFailureRaisedByACommitRollsEverySectionBackAndPropagates) {
    TradingGUI& gui = open_trading_window();
    std::string first = "kept";
    std::vector<std::string> calls;
    // The snapshot wraps a std::string in the std::any, and the rollback must cast back to exactly
    // that type, or any_cast throws.
    SettingsSectionEditor changing{[] { return true; }, [&]() -> std::any { return first; },
                                   [&] { first = "changed"; },
                                   [&](const std::any& s) { first = std::any_cast<std::string>(s); calls.push_back("rollback 1"); }};
    // Its own rollback is expected to run although its commit threw, since a commit may fail after
    // changing part of its values. Its after_commit must not appear among the calls, as it belongs
    // to a Save that succeeded.
    SettingsSectionEditor failing{[] { return true; }, [] { return std::any(); },
                                  [] { throw std::runtime_error("commit failed"); },
                                  [&](const std::any&) { calls.push_back("rollback 2"); },
                                  [&] { calls.push_back("after_commit"); }};
    // The vector holds copies of the editors, but their lambdas capture by reference, so the
    // copies still act on the locals checked below.
    EXPECT_THROW(_save_settings_sections(gui, nullptr, {changing, failing}), std::runtime_error);
    EXPECT_EQ(first, "kept");
    EXPECT_EQ(calls, (std::vector<std::string>{"rollback 1", "rollback 2"}));
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// The Save button's slot: a commit that throws is rolled back and shown as a coded error over the
// Settings window, which stays open; nothing leaves the slot.
TEST_F(SettingsWindowTest, AFailureRaisedUnderTheSaveButtonIsShownAndTheWindowStaysOpen) {
    TradingGUI& gui = open_trading_window();
    QWidget* settings = click_gear(gui);
    ASSERT_NE(settings, nullptr);
    bool thrown = false;
    // Throws on the first change only. The variable is set again when the section is rolled back
    // and on the next Save, and those changes have to go through.
    const int watcher = gui.percentage_change_enabled_var.trace([&thrown](const bool&) {
        if (thrown) return;
        thrown = true;
        throw std::runtime_error("the form refused the value");
    });
    in<QComboBox>(settings, "percentage_change_combobox")->setCurrentText("Disabled");
    QString shown;
    QWidget* owner = nullptr;
    ui_test::answer_next_message([&](QWidget* popup) {
        shown = popup->windowTitle();
        owner = popup->parentWidget();
    });
    save(settings);
    // The watcher refers to a local of this test, so it is removed before that local goes out of
    // scope.
    gui.percentage_change_enabled_var.untrace(watcher);
    EXPECT_TRUE(thrown);
    EXPECT_EQ(shown, "General Technical Fallback (VNX-021)");
    EXPECT_EQ(owner, settings);
    EXPECT_EQ(settings_window_of(gui), settings);
    EXPECT_TRUE(gui.percentage_change_enabled_var.get());
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    // The next Save goes through.
    save(settings);
    // The combo box was not touched again, so this Save commits the "Disabled" chosen before the
    // failure: a rollback restores the variables and leaves the user's edits in the window.
    EXPECT_EQ(settings_window_of(gui), nullptr);
    EXPECT_FALSE(gui.percentage_change_enabled_var.get());
}

TEST_F(SettingsWindowTest, DuringASessionTheSessionRunSectionIsLockedAndPercentageChangeStillSaves) {
    TradingGUI& gui = open_trading_window();
    // Set before the gear is clicked, so the section is already locked when the window opens.
    gui.is_running = true;
    QWidget* settings = click_gear(gui);
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(in<QComboBox>(settings, "session_run_mode_combobox")->isEnabled());
    EXPECT_FALSE(in<QAbstractSpinBox>(settings, "session_count_spinbox")->isEnabled());
    in<QComboBox>(settings, "percentage_change_combobox")->setCurrentText("Disabled");
    save(settings);
    EXPECT_EQ(settings_window_of(gui), nullptr);
    EXPECT_FALSE(gui.percentage_change_enabled_var.get());
    // The locked section still takes part in the Save without blocking it, and its mode stays as
    // it was.
    EXPECT_EQ(gui.session_run_mode_var.get(), "Single Session");
    // Cleared so that TearDown destroys the form in its idle state.
    gui.is_running = false;
}

}  // namespace
}  // namespace varnix
