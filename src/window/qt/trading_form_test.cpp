// The trading form on real Qt windows (offscreen): per-plan rows, cards, views, the session result,
// the key rules as typed, and the input lock.
#include "window/qt/trading_form.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/test_scaffold.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "foundation/ui/ui_test_support.hpp"
#include "trading/session/session_run.hpp"
#include "window/bound_operation.hpp"
#include "window/qt/trading_window.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trade_time_controls.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

using Bound = test::BoundOperation;

// Fixture that holds one trading window at a time. A test calls open first, because the lookup
// helpers go through window, and widgets are then found by the objectName the form gives them.
class TradingFormTest : public ::testing::Test {
protected:
    // Closes the form here, while data and data_root still exist, so whatever the form does on its
    // way out still runs with the test's own data folder.
    void TearDown() override { close(); }

    // Builds a fresh form for the plan and returns its state. The form of an earlier call is
    // destroyed first, so callers take the new reference and stop using the old one.
    TradingGUI& open(const std::string& plan) {
        close();
        // The master is never shown. It only owns the window as its Qt parent, while the
        // Qt::Window flag makes the child a top-level window of its own.
        master = std::make_unique<QWidget>();
        window = new QWidget(master.get(), Qt::Window);
        TradingGUI& gui = create_trading_gui(window, nullptr, plan, nullptr);
        window->show();
        ui_test::pump(20);
        return gui;
    }
    // Pumps before the reset so that queued work meets live widgets, and again afterwards so that
    // what the destruction queued is done before the next form opens. With no form open the reset
    // does nothing.
    void close() {
        ui_test::pump(10);
        master.reset();
        ui_test::pump(10);
    }
    // Searches the window's whole widget tree. The result is null when the name is absent and also
    // when the widget is not a W. Separate top-level windows found in the tests, such as the
    // prompts, are looked up through QApplication instead.
    template <class W = QWidget>
    W* find(const char* name) {
        return window->findChild<W*>(name);
    }
    QString text_of(const char* name) {
        auto* spin = find<QAbstractSpinBox>(name);
        // The marker text makes a comparison fail readably for a plan without this row, where a
        // null pointer would end the whole run.
        return spin == nullptr ? QString("<absent>") : spin->text();
    }
    // Steps the field far past its bounds both ways: (lowest, highest) it shows.
    std::pair<QString, QString> range_of(const char* name) {
        auto* spin = find<QAbstractSpinBox>(name);
        const QString kept = spin->text();
        // The spin box stops at its bound, so 100000 steps reach either end of the ranges tested
        // here. For kelda's target profit the text goes from 10 to 0 and then to 200.
        spin->stepBy(-100000);
        const QString low = spin->text();
        spin->stepBy(100000);
        const QString high = spin->text();
        // Puts the starting text back so that later checks still see the default. It goes through
        // the inner line edit because QAbstractSpinBox offers no public way to set its text.
        spin->findChild<QLineEdit*>()->setText(kept);
        return {low, high};
    }
    // Sends one key press per character, so the field's rule judges every intermediate text and
    // not just the final one. The event goes straight to the inner line edit and needs no keyboard
    // focus; an empty string sends nothing.
    void type(const char* name, const QString& keys) {
        auto* edit = find<QAbstractSpinBox>(name)->findChild<QLineEdit*>();
        for (QChar key : keys) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(key));
            QApplication::sendEvent(edit, &press);
        }
    }
    void clear(const char* name) { find<QAbstractSpinBox>(name)->findChild<QLineEdit*>()->clear(); }
    // isVisible also needs every parent up to the window to be visible, so a field inside a
    // collapsed card counts as not shown. False does not tell a hidden widget from an absent one;
    // tests that care check find for null.
    bool shown(const char* name) {
        auto* widget = find(name);
        return widget != nullptr && widget->isVisible();
    }

    // Declared before data_root, which takes its path. Members are destroyed in reverse order, so
    // the environment entry goes before the folder it names.
    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    std::unique_ptr<QWidget> master;
    // The master owns the window. QPointer turns null by itself when the master deletes it, so no
    // dangling pointer is left between two forms.
    QPointer<QWidget> window;
};

TEST_F(TradingFormTest, EachPlanBuildsItsOwnRowsLimitsAndLook) {
    // What one plan's form must show. A null capital or base means that the plan has no such row,
    // and the test then expects the widget to be absent rather than hidden.
    struct Plan {
        const char* key;
        const char* title;
        const char* target;
        const char* target_high;
        const char* capital;
        const char* base;
        bool martingale;
        int provisional;
        const char* accent;
    };
    // Sova starts at its own ceiling: its target profit shows 5 and its highest value is 5 too.
    // Kelda and zimra start below theirs, 10 of 200 and 50 of 10000.
    for (const Plan& p : {Plan{"sova", "Varnix Sova", "5", "5", nullptr, nullptr, false, 555, "#3B82F6"},
                          Plan{"kelda", "Varnix Kelda", "10", "200", "50", nullptr, false, 580, "#9B6DFF"},
                          Plan{"zimra", "Varnix Zimra", "50", "10000", "5000", "1", true, 655, "#0EA5E9"}}) {
        SCOPED_TRACE(p.key);
        TradingGUI& gui = open(p.key);
        EXPECT_EQ(window->windowTitle().toStdString(), p.title);
        EXPECT_EQ(window->width(), 390);
        EXPECT_EQ(provisional_form_height(p.key), p.provisional);
        EXPECT_EQ(plan_accent_color(p.key), p.accent);
        EXPECT_NE(find<QLabel>("tips_link_text")->styleSheet().indexOf(p.accent), -1);
        EXPECT_EQ(text_of("target_profit_spinbox"), p.target);
        EXPECT_EQ(range_of("target_profit_spinbox"), std::make_pair(QString("0"), QString(p.target_high)));
        if (p.capital) {
            EXPECT_EQ(text_of("trade_capital_spinbox"), p.capital);
            EXPECT_EQ(range_of("trade_capital_spinbox"), std::make_pair(QString("0"), QString("10000")));
            auto* capital = find<QAbstractSpinBox>("trade_capital_spinbox");
            // One step is worth 5, so kelda goes from 50 to 55 and zimra from 5000 to 5005. This
            // comes after the text and range checks because it leaves the value changed.
            capital->stepBy(1);
            EXPECT_EQ(capital->text(), QString::number(QString(p.capital).toInt() + 5));
        } else {
            EXPECT_EQ(find("trade_capital_spinbox"), nullptr);
        }
        if (p.base) {
            EXPECT_EQ(text_of("base_amount_spinbox"), p.base);
            EXPECT_EQ(range_of("base_amount_spinbox"), std::make_pair(QString("0"), QString("1000")));
        } else {
            EXPECT_EQ(find("base_amount_spinbox"), nullptr);
        }
        if (p.martingale) {
            EXPECT_EQ(text_of("martingale_limit_spinbox"), "0");
            EXPECT_EQ(range_of("martingale_limit_spinbox"), std::make_pair(QString("0"), QString("1000")));
            EXPECT_EQ(find<QComboBox>("martingale_action_dropdown")->currentText(), "STOP");
        } else {
            EXPECT_EQ(find("martingale_limit_spinbox"), nullptr);
        }
        EXPECT_EQ(text_of("payout_alert_threshold_spinbox"), "92");
        // The lower bound is 1 and not 0, in line with the field's key rule, which refuses a typed
        // "0".
        EXPECT_EQ(range_of("payout_alert_threshold_spinbox"), std::make_pair(QString("1"), QString("100")));
        EXPECT_EQ(find<QComboBox>("time_period_dropdown")->currentText(), "S3");
        EXPECT_EQ(find<QComboBox>("stack_method_dropdown")->currentText(), "Tolka");
        // As shipped: no gear, no Confluence radio, the Confluence card hidden.
        EXPECT_EQ(find("settings_button"), nullptr);
        EXPECT_EQ(find("confluence_radio"), nullptr);
        EXPECT_TRUE(shown("oscillate_radio") && shown("slide_radio"));
        EXPECT_FALSE(shown("confluence_frame"));
        EXPECT_EQ(find<QLabel>("session_run_status_label")->text(), "Session Run: Single Session");
        // Without a session there is nothing to stop or resume, so both control buttons start
        // disabled.
        EXPECT_FALSE(find<QPushButton>("stop_button")->isEnabled());
        EXPECT_FALSE(find<QPushButton>("pause_resume_button")->isEnabled());
        EXPECT_EQ(find<QPushButton>("pause_resume_button")->text(), "Resume");
        // The size of the full view is recorded as soon as the form is up, before any card is
        // toggled or the view is collapsed.
        EXPECT_EQ(gui._expanded_window_size, std::make_pair(window->width(), window->height()));
    }
}

// How many pixels of the picture are close to the colour.
int pixels_like(const QImage& image, const QRect& area, QColor colour) {
    int count = 0;
    // QRect's bottom and right are the last pixels inside the area, hence the inclusive
    // comparisons.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor seen = image.pixelColor(x, y);
            // Adds up the differences of the three channels, which lets slightly blended edge
            // pixels count. The limit of 40 still keeps the two arrow colours apart: #B9C8DA and
            // #9FB0C8 differ by 26 + 24 + 18 = 68.
            if (std::abs(seen.red() - colour.red()) + std::abs(seen.green() - colour.green()) +
                    std::abs(seen.blue() - colour.blue()) < 40) {
                ++count;
            }
        }
    }
    return count;
}

TEST_F(TradingFormTest, TheFieldsStartAtOneEdgeAndTheSpinBoxesShowTheirArrows) {
    for (const char* plan : {"sova", "kelda", "zimra"}) {
        SCOPED_TRACE(plan);
        open(plan);
        QWidget* content = find("parameters_content_frame");
        ASSERT_NE(content, nullptr);
        std::vector<QWidget*> fields;
        // Rows the plan lacks are skipped. Sova has neither capital nor base amount, which leaves
        // it four fields, the least the check below accepts; kelda has five and zimra six.
        for (const char* name : {"trade_capital_spinbox", "target_profit_spinbox", "base_amount_spinbox",
                                 "payout_alert_threshold_spinbox", "time_period_dropdown", "custom_time_checkbutton"}) {
            if (QWidget* field = find(name)) fields.push_back(field);
        }
        ASSERT_GE(fields.size(), 4u);
        // Positions are mapped to the shared content frame because x() alone is relative to each
        // field's direct parent, and those parents may differ.
        const int edge = fields.front()->mapTo(content, QPoint(0, 0)).x();
        for (QWidget* field : fields) {
            EXPECT_EQ(field->mapTo(content, QPoint(0, 0)).x(), edge) << field->objectName().toStdString();
        }
        // Each arrow is drawn in the light arrow colour on its dark button; at a bound it dims.
        auto* payout = find<QAbstractSpinBox>("payout_alert_threshold_spinbox");
        const QImage picture = payout->grab().toImage();
        // The arrows are looked for in the rightmost 16 pixels, the up arrow in the upper half and
        // the down arrow in the lower. With an odd height the lower half takes the extra pixel: 25
        // splits into 12 and 13.
        const QRect up(payout->width() - 16, 0, 16, payout->height() / 2);
        const QRect down(payout->width() - 16, payout->height() / 2, 16, payout->height() - payout->height() / 2);
        EXPECT_GE(pixels_like(picture, up, QColor("#B9C8DA")), 8);
        EXPECT_GE(pixels_like(picture, down, QColor("#B9C8DA")), 8);
        EXPECT_GE(pixels_like(picture, up, QColor("#111D31")), 40);
        // From 92, a hundred steps end at the bound of 100, where the up arrow can do nothing more
        // and has to be drawn in its dim colour.
        payout->stepBy(100);
        const QImage at_top = payout->grab().toImage();
        // A few pixels are tolerated, since blended edges can come near the light colour even when
        // the arrow is dimmed.
        EXPECT_LT(pixels_like(at_top, up, QColor("#B9C8DA")), 3);
        EXPECT_GE(pixels_like(at_top, up, QColor("#9FB0C8")), 8);
    }
}

TEST_F(TradingFormTest, OneCardIsOpenAtATimeAndTheWindowFollowsIt) {
    TradingGUI& gui = open("kelda");
    // The reference height with Trade Settings open; the checks below compare against it.
    const int height = window->height();
    // This card is already open. Toggling it must not close it, so one card stays open and the
    // height stays the same.
    gui_method(gui, "toggle_settings_card", std::string("trade_settings"));
    ui_test::pump(10);
    EXPECT_EQ(window->height(), height);
    EXPECT_TRUE(shown("parameters_content_frame"));

    gui_method(gui, "toggle_settings_card", std::string("strategy_risk"));
    ui_test::pump(10);
    EXPECT_FALSE(shown("parameters_content_frame"));
    EXPECT_TRUE(shown("martingale_content_frame"));
    EXPECT_NE(window->height(), height);
    // The recorded size of the full view has to follow the refit, otherwise it would still
    // describe the card that has just been closed.
    EXPECT_EQ(gui._expanded_window_size.second, window->height());
    // The collapsed card: muted title, down chevron.
    bool muted = false, down = false;
    // The title and the chevron are recognised by their text, so a change of either text needs a
    // change here as well.
    for (QLabel* label : find("parameters_frame")->findChildren<QLabel*>()) {
        if (label->text() == "TRADE SETTINGS") muted = label->styleSheet().contains("#9FB0C8");
        if (label->text() == QString::fromUtf8("\u25BC")) down = true;
    }
    EXPECT_TRUE(muted);
    EXPECT_TRUE(down);
}

TEST_F(TradingFormTest, SlideShowsCallAndPutInBothViewsAndOscillateBringsStartBack) {
    TradingGUI& gui = open("zimra");
    find<QRadioButton>("slide_radio")->click();
    ui_test::pump(10);
    // Option 1 is Slide. Its direction comes from the user's Call or Put button, so the single
    // Start button gives way to those two.
    EXPECT_EQ(gui.selected_option.load(), 1);
    EXPECT_FALSE(shown("start_trade_button"));
    EXPECT_TRUE(shown("call_button") && shown("put_button"));
    // The compact view has buttons of its own. The style was picked in the full view, so this
    // checks that collapsing carries the choice over.
    gui_method(gui, "collapse_gui");
    ui_test::pump(10);
    EXPECT_FALSE(shown("compact_start_button"));
    EXPECT_TRUE(shown("compact_call_button") && shown("compact_put_button"));
    gui_method(gui, "expand_gui");
    find<QRadioButton>("oscillate_radio")->click();
    ui_test::pump(10);
    EXPECT_TRUE(shown("start_trade_button"));
    EXPECT_FALSE(shown("call_button") || shown("put_button"));
    // Checks the way back too: the compact buttons must drop Call and Put again, although they
    // were last shown with them.
    gui_method(gui, "collapse_gui");
    ui_test::pump(10);
    EXPECT_TRUE(shown("compact_start_button"));
}

TEST_F(TradingFormTest, CompactButtonsFollowTheSession) {
    TradingGUI& gui = open("kelda");
    int starts = 0;
    // Binds a start_call that only counts, so a click can be observed without running a session.
    Bound start("start_call", [&starts](TradingGUI&, GuiArgs&) -> std::any {
        ++starts;
        return {};
    });
    gui_method(gui, "collapse_gui");
    find<QPushButton>("compact_start_button")->click();
    EXPECT_EQ(starts, 1);
    // Running is set without syncing the buttons, so the Start button has not been refreshed yet.
    // The click must still start nothing, and the count stays at 1.
    gui.is_running = true;
    find<QPushButton>("compact_start_button")->click();
    EXPECT_EQ(starts, 1);
    gui_method(gui, "sync_compact_controls");
    EXPECT_TRUE(shown("compact_stop_button") && shown("compact_pause_button"));
    EXPECT_TRUE(find<QPushButton>("compact_pause_button")->isEnabled());
    // Raises one flag at a time, so each has to disable the compact Pause button by itself. Stop
    // stays enabled for is_hold_pause alone; the other three disable it as well.
    for (auto* flag : {&gui.is_hold_pause, &gui.is_auto_paused, &gui.is_auto_paused_con, &gui.is_result_recovery_paused}) {
        *flag = true;
        gui_method(gui, "sync_compact_controls");
        // A pending pause leaves Stop to the user.
        EXPECT_EQ(find<QPushButton>("compact_stop_button")->isEnabled(), flag == &gui.is_hold_pause);
        EXPECT_FALSE(find<QPushButton>("compact_pause_button")->isEnabled());
        *flag = false;
    }
    gui.is_hold_pause = true;
    gui_method(gui, "sync_compact_controls");
    // The pause waits for the end of the cycle, and says so.
    EXPECT_EQ(find<QPushButton>("compact_pause_button")->text(), QString::fromUtf8("Pausing\u2026"));
    gui.is_hold_pause = false;
    // The flags were set by hand, so they are cleared by hand, and the form is torn down in an
    // idle state.
    gui.is_running = false;
}

TEST_F(TradingFormTest, HidingTheCompactResultShrinksTheWindowAndComesBackNextTime) {
    {
        // The inner block ends this reference before the second open destroys the form it belongs
        // to.
        TradingGUI& gui = open("sova");
        gui_method(gui, "collapse_gui");
        ui_test::pump(10);
        EXPECT_TRUE(shown("net_gain_loss_compact_amount_label"));
        // The compact header leaves the session run label empty, although the full view names the
        // mode there.
        EXPECT_EQ(find<QLabel>("session_run_status_label")->text(), "");
        const int height = window->height();
        find<QPushButton>("net_gain_loss_visibility_button")->click();
        ui_test::pump(10);
        EXPECT_FALSE(shown("net_gain_loss_compact_amount_label"));
        // Hiding the amount must also give its space back, so the window gets lower and does not
        // keep a gap.
        EXPECT_LT(window->height(), height);
    }
    TradingGUI& gui = open("sova");
    // A new form in the same data folder starts with the choice made in the previous one, before
    // its view is ever collapsed.
    EXPECT_FALSE(gui.show_compact_net_gain_loss_var.get());
    gui_method(gui, "collapse_gui");
    ui_test::pump(10);
    EXPECT_FALSE(shown("net_gain_loss_compact_amount_label"));
    // Collapsing again only refreshes the buttons.
    const int height = window->height();
    gui_method(gui, "collapse_gui");
    EXPECT_EQ(window->height(), height);
}

TEST_F(TradingFormTest, TheSessionResultInBothLabels) {
    TradingGUI& gui = open("kelda");
    // The first row rounds to zero cents: -0.004 must read "$0.00" in the neutral colour, with no
    // minus sign and no loss colour. The others fix the thousands separator and the sign, which
    // stands before the dollar sign.
    for (const auto& [value, text, color] : std::vector<std::tuple<double, const char*, const char*>>{
             {-0.004, "$0.00", "#9FB0C8"}, {1234.5, "+$1,234.50", "#4ADE80"}, {-20, "-$20.00", "#FB7185"}}) {
        gui.last_session_net_gain_loss = value;
        gui_method(gui, "update_net_gain_loss_display");
        for (const char* name : {"net_gain_loss_header_amount_label", "net_gain_loss_compact_amount_label"}) {
            EXPECT_EQ(find<QLabel>(name)->text(), text) << name;
            EXPECT_TRUE(find<QLabel>(name)->styleSheet().contains(color)) << name;
        }
    }
}

TEST_F(TradingFormTest, KeyRulesAsTyped) {
    TradingGUI& kelda = open("kelda");
    clear("target_profit_spinbox");
    // The rule sees "2", then "20", then "201". The last is above kelda's limit of 200 and is
    // refused, so the field and its variable both keep "20".
    type("target_profit_spinbox", "201");
    EXPECT_EQ(text_of("target_profit_spinbox"), "20");
    EXPECT_EQ(kelda.target_profit_var.get(), "20");
    // The warning comes after the refused key stroke.
    QWidget* warning = nullptr;
    // The warning is shown later and as a window of its own, so the test pumps events and looks
    // through the top-level widgets rather than inside the form.
    EXPECT_TRUE(ui_test::pump_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "varnix_linked_warning" && w->isVisible()) warning = w;
        }
        return warning != nullptr;
    }));
    if (warning != nullptr) {
        EXPECT_EQ(warning->windowTitle(), "Invalid Input");
        // Closed here so that it does not stay open over the rest of the test.
        warning->close();
    }
    type("target_profit_spinbox", "a");
    EXPECT_EQ(text_of("target_profit_spinbox"), "20");
    // The payout threshold's rule, key by key.
    clear("payout_alert_threshold_spinbox");
    // A lone zero is below the threshold's minimum of 1 and is refused at the first key, which
    // leaves the field empty.
    type("payout_alert_threshold_spinbox", "0");
    EXPECT_EQ(text_of("payout_alert_threshold_spinbox"), "");
    type("payout_alert_threshold_spinbox", "100.5");
    EXPECT_EQ(text_of("payout_alert_threshold_spinbox"), "100.");  // "100." is 100; "100.5" is refused
    EXPECT_EQ(kelda.payout_alert_threshold_var.get(), "100.");
    // With "9a" the letter is refused and "9" stays. The empty entry types nothing and shows that
    // the field may be left empty; keys[0] is then the terminating zero character, so the
    // comparison picks "".
    for (const char* keys : {"9a", ""}) {
        clear("payout_alert_threshold_spinbox");
        type("payout_alert_threshold_spinbox", keys);
        EXPECT_EQ(text_of("payout_alert_threshold_spinbox"), keys[0] == '9' ? "9" : "");
    }

    // Opening zimra destroys the kelda form, so the kelda reference is not used from here on.
    TradingGUI& zimra = open("zimra");
    clear("target_profit_spinbox");
    // Unlike kelda's rule, zimra's accepts a typed value above the spin range. The bound of 10000
    // takes effect on stepping: one step up from 20000 lands on 10000.
    type("target_profit_spinbox", "20000");
    EXPECT_EQ(text_of("target_profit_spinbox"), "20000");
    EXPECT_EQ(zimra.target_profit_var.get(), "20000");
    find<QAbstractSpinBox>("target_profit_spinbox")->stepBy(1);
    EXPECT_EQ(text_of("target_profit_spinbox"), "10000");
    // Trade Capital has no key rule of its own.
    clear("trade_capital_spinbox");
    type("trade_capital_spinbox", "x");
    EXPECT_EQ(text_of("trade_capital_spinbox"), "x");
}

TEST_F(TradingFormTest, TheInputLockDuringAndAfterASession) {
    for (const char* plan : {"sova", "kelda", "zimra"}) {
        SCOPED_TRACE(plan);
        TradingGUI& gui = open(plan);
        // The running flag is set before the lock, as in a session under way; it is cleared again
        // before the inputs are released.
        gui.is_running = true;
        gui_method(gui, "disable_inputs_during_trade");
        EXPECT_FALSE(find("target_profit_spinbox")->isEnabled());
        EXPECT_FALSE(find("time_period_dropdown")->isEnabled());
        EXPECT_FALSE(find("stack_method_dropdown")->isEnabled());
        EXPECT_FALSE(find("oscillate_radio")->isEnabled());
        // The martingale checkbox is the plan-dependent part of the lock: sova and kelda leave it
        // usable during a session, zimra locks it.
        EXPECT_EQ(find("disable_martingale_checkbutton")->isEnabled(), std::string(plan) != "zimra");
        gui.is_running = false;
        gui_method(gui, "enable_inputs_after_trade");
        EXPECT_TRUE(find("target_profit_spinbox")->isEnabled());
        EXPECT_TRUE(find("disable_martingale_checkbutton")->isEnabled());
        auto* stack = find<QComboBox>("stack_method_dropdown");
        EXPECT_TRUE(stack->isEnabled());
        // The dropdown has a line edit, but a read-only one: a method can be picked from the list
        // and not typed. Unlocking must not lose that.
        EXPECT_TRUE(stack->lineEdit()->isReadOnly());
        EXPECT_TRUE(find("time_period_dropdown")->isEnabled());
        // Releasing the inputs must respect the time source in use. With Custom Time on, the
        // period dropdown stays disabled and the editor button is enabled instead.
        gui.custom_time_enabled_var.set(true);
        gui_method(gui, "enable_inputs_after_trade");
        EXPECT_FALSE(find("time_period_dropdown")->isEnabled());
        EXPECT_TRUE(find("custom_time_button")->isEnabled());
    }
}

TEST_F(TradingFormTest, TheCustomTimeRowAndItsEditor) {
    TradingGUI& gui = open("kelda");
    auto* use = find<QCheckBox>("custom_time_checkbutton");
    auto* button = find<QPushButton>("custom_time_button");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(find("time_period_dropdown")->isEnabled());
    // The checkbox switches between two sources of the trade time: ticking it enables the editor
    // button and disables the period dropdown in the same click.
    use->click();
    EXPECT_TRUE(gui.custom_time_enabled_var.get());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(find("time_period_dropdown")->isEnabled());
    button->click();
    QWidget* editor = nullptr;
    // The editor is a separate top-level window, so it is found by objectName among the
    // application's windows and not with find.
    ASSERT_TRUE(ui_test::pump_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "custom_time_window" && w->isVisible()) editor = w;
        }
        return editor != nullptr;
    }));
    EXPECT_EQ(editor->size(), QSize(285, 170));
    EXPECT_EQ(editor->windowTitle(), "Custom Time");
    auto* minutes = editor->findChild<QAbstractSpinBox*>("custom_time_minutes_spinbox");
    // The field writes its variable on each text change and the button's caption follows as hours,
    // minutes and seconds: "10" minutes gives 00:10:00 without any confirmation.
    minutes->findChild<QLineEdit*>()->setText("10");
    EXPECT_EQ(gui.custom_time_minutes_var.get(), "10");
    EXPECT_EQ(button->text(), "00:10:00");
    // A text that is no whole number leaves the button as it was.
    gui.custom_time_hours_var.set("1.5");
    EXPECT_EQ(button->text(), "00:10:00");
    gui.custom_time_hours_var.set("00");
    // Unticking closes the editor.
    use->click();
    // The editor counts as closed once custom_time_window is empty. That may take some events, so
    // the test pumps for it.
    EXPECT_TRUE(ui_test::pump_until([&] { return !gui.custom_time_window.has_value(); }));
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(TradingFormTest, TheCustomTimeMessagesAndThePrompt) {
    TradingGUI& gui = open("zimra");
    gui.custom_time_enabled_var.set(true);
    // One above the highest allowed hour value, 99.
    gui.custom_time_hours_var.set("100");
    std::string title, body;
    // Registered before the validation because the message holds the call until it is answered.
    // The text is collected from every label of the popup, since the reason and the advice may sit
    // in different ones.
    ui_test::answer_next_message([&](QWidget* popup) {
        title = popup->windowTitle().toStdString();
        for (QLabel* label : popup->findChildren<QLabel*>()) body += label->text().toStdString() + "\n";
    });
    EXPECT_FALSE(validate_custom_time_selection(gui));
    EXPECT_EQ(title, "Invalid Custom Time (VNX-015)");
    EXPECT_NE(body.find("Set hours between 00 and 99."), std::string::npos) << body;
    EXPECT_NE(body.find("The custom time value is invalid."), std::string::npos) << body;

    std::string second;
    // Queued before the blocking call below, so it runs inside the prompt's own event loop. Called
    // directly, it would wait for a prompt that has not been opened yet.
    QTimer::singleShot(0, [&] {
        ui_test::pump_until([&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() != "custom_time_unavailable" || !w->isVisible()) continue;
                EXPECT_EQ(w->windowTitle(), "Custom Time Unavailable (VNX-014)");
                auto* choice = w->findChild<QRadioButton*>("custom_time_choice_2");
                second = choice->text().toStdString();
                EXPECT_TRUE(choice->isChecked());
                // The coordinator keeps it: a second request while it is open stops trading at
                // once and opens no copy.
                EXPECT_EQ(popup_coordinator.active_popup(trading_form_root(gui), "custom_time_unavailable",
                                                         CUSTOM_TIME_UNAVAILABLE_TITLE, CUSTOM_TIME_UNAVAILABLE_PROMPT),
                          w);
                // This nested request must return 3, Stop Trading, at once. If it opened a prompt
                // of its own, two would wait on each other's event loops.
                EXPECT_EQ(std::any_cast<int>(gui_method(gui, "prompt_custom_time_unavailable_action",
                                                        std::optional<std::string>("S3"))),
                          3);
                int open_prompts = 0;
                for (QWidget* other : QApplication::topLevelWidgets()) {
                    open_prompts += other->objectName() == "custom_time_unavailable" && other->isVisible();
                }
                EXPECT_EQ(open_prompts, 1);
                // Continue takes the choice that is checked. Choice 2 is checked by default when a
                // next time frame is given, so the outer call returns 2.
                w->findChild<QPushButton*>("custom_time_continue")->click();
                return true;
            }
            return false;
        });
    });
    const auto answer = gui_method(gui, "prompt_custom_time_unavailable_action", std::optional<std::string>("S3"));
    EXPECT_EQ(std::any_cast<int>(answer), 2);
    EXPECT_EQ(second, "Use the next available time frame (S3)");

    // Closed by its window button: Stop Trading.
    QTimer::singleShot(0, [&] {
        ui_test::pump_until([&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == "custom_time_unavailable" && w->isVisible()) {
                    // The call below passes no time frame, so there is nothing to switch to and
                    // the second choice cannot be picked.
                    EXPECT_FALSE(w->findChild<QRadioButton*>("custom_time_choice_2")->isEnabled());
                    w->close();
                    return true;
                }
            }
            return false;
        });
    });
    // Closing the prompt without choosing gives the same answer as Stop Trading, 3, so a dismissed
    // prompt never lets trading go on.
    EXPECT_EQ(std::any_cast<int>(gui_method(gui, "prompt_custom_time_unavailable_action", std::optional<std::string>())), 3);
}

TEST_F(TradingFormTest, TheConfluenceStyleWithItsSwitchOn) {
    // Has to come before open, because the radio is created, or left out, while the form is built.
    configure_settings_switches([] { return true; }, {}, {}, [](const std::string&) { return true; });
    // Puts the switches back from a destructor, so they are restored even when the ASSERT below
    // leaves the test early and later tests see the usual setting.
    struct Reset {
        ~Reset() { reset_settings_switches(); }
    } reset;
    TradingGUI& gui = open("kelda");
    auto* confluence = find<QRadioButton>("confluence_radio");
    ASSERT_NE(confluence, nullptr);
    EXPECT_FALSE(shown("confluence_frame"));
    const int full_height = window->height();

    confluence->click();
    ui_test::pump(10);
    EXPECT_EQ(gui.selected_option.load(), 2);
    EXPECT_TRUE(confluence->isChecked());
    EXPECT_TRUE(shown("confluence_frame"));
    EXPECT_GT(window->height(), full_height);  // refitted to the card
    EXPECT_TRUE(shown("parameters_content_frame"));

    // A control and whether it stays usable in auto mode. The auto checkbox itself does, otherwise
    // the mode could not be turned off again.
    struct Control {
        const char* name;
        bool enabled_in_auto;
    };
    const Control controls[] = {{"confluence_auto_mode_checkbutton", true},
                                {"confluence_balance_preset_dropdown", false},
                                {"confluence_confidence_threshold_spinbox", false},
                                {"confluence_observation_seconds_spinbox", false}};
    gui.confluence_auto_mode_var.set(true);
    gui_method(gui, "update_confluence_settings_state");
    for (const auto& control : controls) {
        SCOPED_TRACE(control.name);
        EXPECT_EQ(find(control.name)->isEnabled(), control.enabled_in_auto);
    }

    // A preset turns Auto off, writes its two values and opens every control.
    auto* preset = find<QComboBox>("confluence_balance_preset_dropdown");
    // Setting the text in code does not emit activated, which Qt sends only for a choice by the
    // user. The test therefore emits it itself to run the preset's handler.
    preset->setCurrentText("Fast & Picky");
    emit preset->activated(preset->currentIndex());
    ui_test::pump(5);
    EXPECT_FALSE(gui.confluence_auto_mode_var.get());
    EXPECT_EQ(gui.confluence_confidence_threshold_var.get(), "80");
    EXPECT_EQ(gui.confluence_observation_seconds_var.get(), "3");
    for (const auto& control : controls) {
        SCOPED_TRACE(control.name);
        EXPECT_TRUE(find(control.name)->isEnabled());
    }
    // A value of no preset reads as Custom; the values of one read as that one.
    gui.confluence_confidence_threshold_var.set("65");
    // The preset name follows from the two values together. A confidence of 65 with 3 seconds
    // matches no preset, so the name falls back to Custom.
    EXPECT_EQ(gui.confluence_balance_preset_var.get(), "Custom");
    gui.confluence_confidence_threshold_var.set("60");
    gui.confluence_observation_seconds_var.set("6");
    EXPECT_EQ(gui.confluence_balance_preset_var.get(), "Balanced");

    // The commit carries the style and its settings; Start sets no direction for Confluence.
    send_to_file_and_env(gui, 2);
    EXPECT_EQ(gui.trade_style, std::optional<std::string>("Confluence"));
    EXPECT_EQ(gui.direction_strategy, "technical_confluence");
    EXPECT_FALSE(gui.confluence_auto_mode);
    // The form holds the confidence as a percentage and the committed setting as a fraction: "60"
    // becomes 0.6. The seconds are carried over unscaled.
    EXPECT_DOUBLE_EQ(gui.confluence_confidence_threshold, 0.6);
    EXPECT_DOUBLE_EQ(gui.confluence_observation_seconds, 6.0);

    find<QRadioButton>("oscillate_radio")->click();
    ui_test::pump(10);
    EXPECT_FALSE(shown("confluence_frame"));
    EXPECT_EQ(window->height(), full_height);  // refitted without the card
}

TEST_F(TradingFormTest, TheValidatorsAndTheHeaderLookUnderTheirOwnNames) {
    TradingGUI& gui = open("sova");
    for (const char* name : {"_init_validation", "attach_delayed_validations", "set_compact_header_appearance"}) {
        EXPECT_TRUE(has_gui_method(name)) << name;
    }
    // The window's three key validators exist before the form and are the fields' rules.
    ASSERT_TRUE(gui.validate_number && gui.validate_target_profit && gui.validate_payout_alert_threshold);
    // Each row holds a text, the threshold rule's answer and the plain number rule's answer. "0"
    // and "100.5" are numbers but lie outside 1 to 100, so only the threshold rule refuses them;
    // the empty text passes both, which lets a field be cleared.
    const std::tuple<const char*, bool, bool> payout[] = {{"", true, true}, {"0", false, true}, {"100", true, true},
                                                          {"100.5", false, true}, {"9a", false, false}};
    for (const auto& [text, threshold_ok, number_ok] : payout) {
        SCOPED_TRACE(text);
        EXPECT_EQ(gui.validate_payout_alert_threshold(text), threshold_ok);
        EXPECT_EQ(gui.validate_number(text), number_ok);
    }
    // Sova's limit is 5, so 4.5 passes and 5.01 does not. The refusal also queues a warning, as a
    // refused key stroke does.
    EXPECT_TRUE(gui.validate_target_profit("4.5"));
    EXPECT_FALSE(gui.validate_target_profit("5.01"));
    ui_test::pump(10);  // the deferred warning of the refused key stroke
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // The warning is a top-level window, so it is closed here instead of being left over the
        // header checks.
        if (w->isVisible() && w->windowTitle() == "Invalid Input") w->close();
    }

    auto* header = find<QWidget>("sub_content_frame");
    ASSERT_NE(header, nullptr);
    gui_method(gui, "set_compact_header_appearance", true);
    // Equal minimum and maximum heights fix the compact header at 48. Going back must release the
    // minimum to 0, so that the full header takes its height from its content.
    EXPECT_EQ(header->minimumHeight(), 48);
    EXPECT_EQ(header->maximumHeight(), 48);
    gui_method(gui, "set_compact_header_appearance", false);
    EXPECT_EQ(header->minimumHeight(), 0);
}

// Each Start reads the page's list again: the same list keeps the dropdown's items and only the
// selection follows the form's value, as a rebuild would leave it; another list rebuilds them.
TEST_F(TradingFormTest, AnUnchangedPageListKeepsTheDropdownItems) {
    TradingGUI& gui = open("sova");
    auto* dropdown = find<QComboBox>("time_period_dropdown");
    const std::vector<std::string> listed = {"S30", "M1", "M5"};
    gui.time_period_options.set(listed);
    int rebuilt = 0;
    // Inserted rows are the sign of a rebuild. The connection is made after the first list is set,
    // so that first fill is not counted.
    QObject::connect(dropdown->model(), &QAbstractItemModel::rowsInserted, dropdown, [&rebuilt] { ++rebuilt; });
    struct Case {
        const char* name;
        const char* value;
        const char* shown;
    };
    for (const auto& c : std::vector<Case>{
             {"a listed value is selected", "M5", "M5"},
             {"a value the list lacks selects the first item", "H1", "S30"},
         }) {
        SCOPED_TRACE(c.name);
        // Starts each case from M1, so that both expected results, M5 and S30, need a real move of
        // the selection.
        dropdown->setCurrentIndex(1);
        gui.time_period_var.set(c.value);
        // Sets an equal list again, as another Start would. H1 is not in it, so the selection goes
        // to the first item, S30, while the items stay untouched.
        gui.time_period_options.set(listed);
        EXPECT_EQ(rebuilt, 0);
        EXPECT_EQ(dropdown->count(), 3);
        EXPECT_EQ(dropdown->currentText().toStdString(), c.shown);
    }
    gui.time_period_var.set("M1");
    gui.time_period_options.set({"S30", "M1"});
    // Checked as more than zero because filling the list may report its rows one by one or
    // together.
    EXPECT_GT(rebuilt, 0);
    EXPECT_EQ(dropdown->count(), 2);
    EXPECT_EQ(dropdown->currentText(), "M1");
}

// Qt repolishes a widget on every style sheet it is given: the compact view and the result labels
// are restyled when their look changes, not on every status refresh or Start.
TEST_F(TradingFormTest, TheCompactViewRestylesOnlyWhatChanged) {
    TradingGUI& gui = open("kelda");
    // Counts the style changes of the widget it is installed on. Returning false passes each event
    // on, so watching does not alter how the widget behaves.
    struct StyleChanges : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::StyleChange) ++count;
            return false;
        }
    };
    StyleChanges button, label;
    auto* start = find<QPushButton>("compact_start_button");
    auto* amount = find<QLabel>("net_gain_loss_header_amount_label");
    start->installEventFilter(&button);
    amount->installEventFilter(&label);
    // A changed header sheet repolishes all the header holds, whatever it is: "any" there.
    enum Restyled { no, yes, any };
    // One action and whether each of the two watched widgets must be restyled by it.
    struct Step {
        const char* name;
        std::function<void()> run;
        Restyled button_restyled, label_restyled;
    };
    // The steps build on each other and their order matters: "the same state again" means
    // something only after the collapse before it, and the gain is a change only because the
    // result was zero until then.
    const std::vector<Step> steps = {
        {"collapse: the compact buttons grow", [&] { gui_method(gui, "collapse_gui"); }, yes, any},
        {"the same state again", [&] { gui_method(gui, "sync_compact_controls"); }, no, no},
        {"collapse while compact", [&] { gui_method(gui, "collapse_gui"); }, no, no},
        {"the same result", [&] { gui_method(gui, "update_net_gain_loss_display"); }, no, no},
        {"a gain changes the colour",
         [&] {
             gui.last_session_net_gain_loss = 5.0;
             gui_method(gui, "update_net_gain_loss_display");
         },
         no, yes},
        {"expand: the buttons shrink", [&] { gui_method(gui, "expand_gui"); }, yes, any},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Both counters start again for each step, so a restyle is charged to the step that caused
        // it.
        button.count = label.count = 0;
        step.run();
        if (step.button_restyled != any) {
            // One new style sheet may cause several style change events, so the test asks whether
            // there were any and not how many.
            EXPECT_EQ(button.count > 0, step.button_restyled == yes);
        }
        if (step.label_restyled != any) {
            EXPECT_EQ(label.count > 0, step.label_restyled == yes);
        }
    }
    EXPECT_TRUE(amount->styleSheet().contains("#4ADE80"));
    EXPECT_TRUE(start->styleSheet().contains("8pt"));
    // The filters are locals of this test while the widgets live until TearDown, so they are
    // detached before they go out of scope.
    start->removeEventFilter(&button);
    amount->removeEventFilter(&label);
}

TEST_F(TradingFormTest, TheTradeTimeOptionsFollowThePageList) {
    TradingGUI& gui = open("sova");
    auto* dropdown = find<QComboBox>("time_period_dropdown");
    EXPECT_EQ(dropdown->count(), 9);  // as built, before the page was read
    gui.time_period_options.set({"S30", "M1", "M5"});
    EXPECT_EQ(dropdown->count(), 3);
    // Checks the binding in both directions: the variable moves the dropdown here, and a choice in
    // the dropdown writes the variable below.
    gui.time_period_var.set("M1");
    EXPECT_EQ(dropdown->currentText(), "M1");
    dropdown->setCurrentText("M5");
    EXPECT_EQ(gui.time_period_var.get(), "M5");
    // Without a readable page a click lists all ten.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // Sent straight to the dropdown, since it is the mouse press that makes it refresh its list.
    // The refill from three to ten items must keep the chosen M5.
    QApplication::sendEvent(dropdown, &press);
    EXPECT_EQ(dropdown->count(), 10);
    EXPECT_EQ(gui.time_period_var.get(), "M5");
}

}  // namespace
}  // namespace varnix

namespace varnix {
namespace {

TEST_F(TradingFormTest, SessionRunStatusAndTheStopButtonReachTheSessionUnits) {
    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    TradingGUI& gui = open("kelda");
    auto* label = find<QLabel>("session_run_status_label");
    // The Settings feature is off as shipped: a saved multi-session mode still reads as a single session.
    gui.session_run_mode_var.set("Run N Sessions");
    gui_method(gui, "update_session_run_status");
    EXPECT_EQ(label->text(), "Session Run: Single Session");
    // With a run present the label shows its tally instead of the mode name. All counts are zero
    // because no session of the run has finished.
    gui.session_run = create_session_run("rt", SessionRunConfiguration("fixed_session_count", 3), "t");
    gui_method(gui, "update_session_run_status");
    EXPECT_EQ(label->text(), "Sessions: 0 | W: 0 | L: 0 | Net: +0");
    EXPECT_TRUE(std::any_cast<bool>(gui_method(gui, "session_run_suppress_terminal_message")));

    // Stop while only the run is bound: the lifecycle's stop finishes the run at once, and the
    // control restore it queues shows the end-of-run box once. The box is modal: it is answered
    // here, else it would wait for a user whenever the queue's poll came round before the close.
    std::vector<std::string> boxes;
    // The box runs its own event loop inside the call that opens it. A repeating timer keeps
    // firing there, so it can answer a box that code after the click could not reach.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&boxes] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes.push_back(box->windowTitle().toStdString() + " / " + box->text().toStdString());
            box->done(QMessageBox::Ok);
        }
    });
    answer.start(10);
    auto* stop = find<QPushButton>("stop_button");
    // Stop is disabled while no session runs, and click() on a disabled button does nothing, so it
    // is enabled by hand.
    stop->setEnabled(true);
    stop->click();
    EXPECT_TRUE(ui_test::pump_until([&boxes] { return !boxes.empty(); }, 5000));
    // Waits two more polls of the queue with the timer still running, so that a second box, if one
    // were queued, would be recorded and fail the comparison below.
    ui_test::pump(2 * GUI_QUEUE_POLL_MS);
    answer.stop();
    EXPECT_EQ(gui.session_run.load()->final_reason(), "user_stopped_session_run");
    EXPECT_TRUE(gui.session_run.load()->ended_at());
    EXPECT_TRUE(gui._stop_trading_requested);
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         "Session Run Complete / User Stopped Session Run\nSessions: 0 | W: 0 | L: 0 | Net: +0"}));
}

}  // namespace
}  // namespace varnix
