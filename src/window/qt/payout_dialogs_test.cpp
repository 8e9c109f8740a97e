/*
 * Opens the payout dialogs as real widgets and checks what each call returns, along with the
 * remembered choice and the answer counts it leaves behind. A prompt called on the UI thread
 * blocks its caller while events still run, so the scripted user is set up with `when_shown`
 * before the call. A prompt called from a worker needs the test thread to pump events until the
 * future is ready. TestDialogClock replaces the global dialog clock, so a time-out fires when a
 * test advances it, while the watchers go on reading in real time. The payout is an atomic that a
 * test changes while a dialog is open. Choices and counts outlive a single call, so they are
 * forgotten around the tests that use them.
 */
#include "window/qt/payout_dialogs.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/app_errors.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/ui/ui_test_support.hpp"
#include "platform/runtime_info.hpp"
#include "window/qt/trading_window.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using ui_test::pump_until;
using namespace std::chrono_literals;

// The binary's one QApplication is made by the environment of trading_window_test.cpp.

// The dialogs' clock for a test: time-outs fire only when the test advances it; watchers pause
// 20 ms between reads.
class TestDialogClock {
public:
    // The copy is taken in the initializer, before the body changes the global clock, so the
    // destructor can put back exactly what was there. The `arm` call installed here captures
    // `this`, so the object has to stay in place for as long as dialogs may arm time-outs.
    TestDialogClock() : saved_(payout_dialog_clock()) {
        PayoutDialogClock& clock = payout_dialog_clock();
        // Arming only records the time-out; no real timer starts. The list and the returned cancel
        // call share the record, so cancelling takes effect in `advance` as well, and the cancel
        // call does not depend on this object.
        clock.arm = [this](int ms, std::function<void()> fire) -> std::function<void()> {
            auto timer = std::make_shared<Timer>(Timer{ms, std::move(fire)});
            timers_.push_back(timer);
            return [timer] { timer->cancelled = true; };
        };
        clock.watcher_interval_seconds = [] { return 0.02; };
        clock.wait_interval_seconds = 0.02;
    }
    // Without this, later tests would arm their time-outs through a lambda whose object is gone.
    ~TestDialogClock() { payout_dialog_clock() = saved_; }

    // Fires every pending time-out of at most `ms` (UI thread).
    void advance(int ms) {
        // Iterates over a copy because `fire` may end a dialog and lead to another `arm`, whose
        // push_back could invalidate the iteration. A time-out armed during the loop therefore
        // waits for the next `advance`.
        const auto armed = timers_;
        for (const auto& timer : armed) {
            if (!timer->cancelled && timer->ms <= ms) {
                // Set before the call, so that a nested `advance` cannot fire it a second time.
                // Time does not add up over calls: with a 60000 ms time-out armed, two calls of
                // `advance(30000)` fire nothing, while one call of `advance(60000)` does.
                timer->cancelled = true;
                timer->fire();
            }
        }
    }
    // Counts live time-outs of exactly this length, unlike `advance`, which takes those of at most
    // `ms`. Zero after an answer means that the dialog left no time-out of that length behind.
    int pending(int ms) const {
        int n = 0;
        for (const auto& timer : timers_) n += !timer->cancelled && timer->ms == ms;
        return n;
    }

private:
    struct Timer {
        int ms;
        std::function<void()> fire;
        // Stands for "fired" as well as "cancelled": either way the record must not fire again and
        // no longer counts as pending.
        bool cancelled = false;
    };
    PayoutDialogClock saved_;
    std::vector<std::shared_ptr<Timer>> timers_;
};

// Gives null when nothing matches. The visibility check matters because a closed dialog stays
// among the top-level widgets until it is destroyed, and would otherwise be taken for an open one.
QWidget* shown_dialog(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible()) return widget;
    }
    return nullptr;
}

// Once the named dialog is shown, `act` gets it (from the event loop).
void when_shown(const char* name, std::function<void(QWidget*)> act) {
    // Allocated on the heap because this function returns before the dialog exists; the timer then
    // polls every 5 ms from whichever event loop is running, including the dialog's own. It has to
    // be created on the UI thread. `name` is kept as a pointer, so pass a string literal.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, name, act = std::move(act)] {
        QWidget* dialog = shown_dialog(name);
        if (dialog == nullptr) return;
        // Stopped before `act` runs, since `act` may itself run events (a nested prompt or
        // `pump_until`) and a live timer would then call it again. It is deleted later, not at
        // once, because this code runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start(5);
}

// Looks for the common button base class, so it serves radios, check boxes and push buttons alike.
// A missing button fails the test but returns from this helper only; the caller carries on. Qt
// ignores `click` on a disabled button.
void click(QWidget* dialog, const char* name) {
    auto* b = dialog->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
}

// Joins the texts without a separator, so callers look for a part or a beginning. Comparing the
// whole string, as the "Target Reached" test does, also shows that no other label carries text.
std::string label_text(QWidget* dialog) {
    std::string text;
    for (auto* label : dialog->findChildren<QLabel*>()) text += label->text().toStdString();
    return text;
}

// Saves the dialog as a PNG under the test's folder, for a look by eye.
void screenshot(QWidget* dialog, const std::string& name) {
    // Lies under the working directory of the run. Creating it again is no error, and a later run
    // overwrites the pictures of the same name.
    const std::filesystem::path folder = std::filesystem::current_path() / "payout_dialog_screenshots";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / (name + ".png");
    ASSERT_TRUE(dialog->grab().save(QString::fromStdString(file.string()), "PNG"));
    EXPECT_GT(std::filesystem::file_size(file), 0u);
}

// Member order matters: `clock` is built first and destroyed last, so `root` and any dialog it
// still owns go away while the test clock is in place.
struct DialogFixture : ::testing::Test {
    TestDialogClock clock;
    QWidget root;
    // Atomic because the watcher's background thread reads it while the test writes it on the UI
    // thread. The start value of 0.85 lies below the thresholds used here, so no dialog closes by
    // itself until a test raises it.
    std::atomic<double> payout{0.85};
    PercentageChoiceOptions options() {
        PercentageChoiceOptions given;
        // Stands in for the reader that would go through the page, which is why the tests can pass
        // a null driver.
        given.read_payout = [this] { return payout.load(); };
        return given;
    }
    // Clears what earlier tests may have left: a remembered answer or old counts would change
    // which choice is ticked and what the time-out picks.
    void SetUp() override {
        forget_percentage_choices();
        root.resize(500, 400);
        root.show();
    }
    void TearDown() override { forget_percentage_choices(); }
};

TEST_F(DialogFixture, DecisionDialogTextAndManualAnswerIsRememberedAndCounted) {
    when_shown("varnix_percentage_dialog", [](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Percentage Changed");
        EXPECT_EQ(dialog->width(), 410);
        EXPECT_GE(dialog->height(), 280);
        // `rfind` with position 0 tests for a beginning: the question has to come first, while
        // other labels, such as the time-out notice, may follow it.
        EXPECT_EQ(label_text(dialog).rfind(
                      "Current asset's payout is below your payout threshold (92%). What would you like to do?", 0),
                  0u);
        EXPECT_TRUE(dialog->findChild<QRadioButton*>("percentage_option_1")->isChecked());
        EXPECT_GT(ui_test::colour_share(dialog, ui_test::DARK_DIALOG_GROUND), 0.6);  // the window's dark palette
        screenshot(dialog, "percentage_changed");
        click(dialog, "percentage_option_3");
        click(dialog, "percentage_remember");
        click(dialog, "percentage_submit");
    });
    // Blocks until the action above has submitted. Option 3 comes back as CONTINUE, is saved under
    // its number with the remember flag, and is counted once.
    const PayoutPromptResult result = _prompt_percentage_change_choice(nullptr, &root, 0.92, options());
    EXPECT_EQ(result.decision, PayoutDecision::CONTINUE);
    EXPECT_EQ(result.source, "manual");
    EXPECT_FALSE(result.percentage_returned);
    EXPECT_EQ(saved_user_choice().choice, 3);
    EXPECT_TRUE(saved_user_choice().remember);
    EXPECT_EQ(percentage_choice_counts(), (std::map<int, int>{{3, 1}}));
    EXPECT_EQ(clock.pending(PAYOUT_DIALOG_TIMEOUT_MS), 0);  // the answer cancelled the time-out
}

// Under the question, the payout the page offers now: the checked one first, then each read of the
// watcher; Return answers with the selected choice, as Submit does.
TEST_F(DialogFixture, TheQuestionShowsThePayoutOfferedNowAndReturnSubmits) {
    // Holds the watcher's first read back until the opening text has been noted. Without it the
    // 85% could replace the 88% before the test looks.
    auto released = std::make_shared<std::atomic<bool>>(false);
    PercentageChoiceOptions given;
    given.read_payout = [this, released] {
        while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return payout.load();
    };
    PayoutDecisionContext context;
    context.check_id = "check-1";
    context.configured_threshold = 0.92;
    context.accepted_threshold = 0.92;
    // Differs on purpose from the 0.85 the reader gives, so the two texts show where each number
    // came from: 88% from the context, 85% from the watcher.
    context.observed_payout = 0.88;
    given.decision_context = context;
    std::vector<std::string> seen;
    when_shown("varnix_percentage_dialog", [&seen, released](QWidget* dialog) {
        auto* current = dialog->findChild<QLabel*>("percentage_current_payout");
        ASSERT_NE(current, nullptr);
        seen.push_back(current->text().toStdString());
        released->store(true);
        // Pumps events inside the dialog's own loop, because the watcher does not touch the label
        // itself: its new value arrives as work on the UI thread.
        ASSERT_TRUE(ui_test::pump_until([&] { return current->text().contains("85%"); }));
        seen.push_back(current->text().toStdString());
        screenshot(dialog, "percentage_changed_with_current_payout");
        click(dialog, "percentage_option_3");
        // Sent straight to the dialog, so the result does not depend on which widget has the
        // keyboard focus. `sendEvent` delivers before it returns and takes no ownership, so an
        // event on the stack is fine.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(dialog, &press);
    });
    const PayoutPromptResult result = _prompt_percentage_change_choice(nullptr, &root, 0.92, given);
    EXPECT_EQ(seen, (std::vector<std::string>{"The page offers 88% on this asset now.",
                                              "The page offers 85% on this asset now."}));
    EXPECT_EQ(result.decision, PayoutDecision::CONTINUE);
    EXPECT_EQ(result.source, "manual");
}

// The other payout dialogs answer to the keys: Return presses the default, Escape the cancel one.
TEST_F(DialogFixture, TheAssetChangeQuestionAnswersReturnAndEscape) {
    const struct {
        Qt::Key key;
        bool expected;
    } cases[] = {{Qt::Key_Return, true}, {Qt::Key_Escape, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        when_shown("varnix_asset_change_dialog", [&c](QWidget* dialog) {
            QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
            QApplication::sendEvent(dialog, &press);
        });
        EXPECT_EQ(_confirm_asset_change(&root), c.expected);
    }
}

// A threshold of 0.925 keeps its decimal as "92.5%", while 0.92 reads "92%" in the first test.
// Submitting untouched and with no earlier answers takes option 1, SWITCH_ASSET.
TEST_F(DialogFixture, HalfPercentThresholdText) {
    when_shown("varnix_percentage_dialog", [](QWidget* dialog) {
        EXPECT_NE(label_text(dialog).find("(92.5%)"), std::string::npos);
        click(dialog, "percentage_submit");
    });
    EXPECT_EQ(_prompt_percentage_change_choice(nullptr, &root, 0.925, options()).decision,
              PayoutDecision::SWITCH_ASSET);
}

// Closing the window is an answer too. It is saved as -1, outside the options 1 to 4, and the
// ticked remember box applies to it as well.
TEST_F(DialogFixture, ClosingTheDialogIsACancelThatIsRemembered) {
    when_shown("varnix_percentage_dialog", [](QWidget* dialog) {
        click(dialog, "percentage_remember");
        dialog->close();
    });
    EXPECT_EQ(_prompt_percentage_change_choice(nullptr, &root, 0.92, options()).decision, PayoutDecision::CANCEL);
    EXPECT_EQ(saved_user_choice().choice, -1);
    EXPECT_TRUE(saved_user_choice().remember);
}

// One history of answers and what the time-out makes of it. Answers are option numbers 1 to 4, or
// -1 for closing the question.
struct TimeoutCase {
    std::vector<int> earlier_answers;
    PayoutDecision expected;
    const char* announced;  // the dialog's time-out text: how long it waits and what it then does
};

// The question says how long it waits and what it then chooses, and the time-out chooses that.
TEST_F(DialogFixture, AutomaticAnswerAfterTheTimeOutIsNeitherRememberedNorCounted) {
    // The answer given most often wins. {1, 3, 3} has two for 3, so CONTINUE; {4, 2, 2} has two
    // for 2, so WAIT. {1, -1} is a tie of one each, and closing wins it, so CANCEL. With no
    // history it is option 1, SWITCH_ASSET.
    for (const TimeoutCase& c : std::vector<TimeoutCase>{
             {{1, 3, 3},
              PayoutDecision::CONTINUE,
              "Without an answer within 60 seconds, Varnix chooses \"Continue Trading on This Asset\" by itself."},
             {{1, -1},
              PayoutDecision::CANCEL,
              "Without an answer within 60 seconds, Varnix closes this question by itself, as closing its window does."},
             {{},
              PayoutDecision::SWITCH_ASSET,
              "Without an answer within 60 seconds, Varnix chooses \"Switch to another currency pair\" by itself."},
             {{4, 2, 2},
              PayoutDecision::WAIT,
              "Without an answer within 60 seconds, Varnix chooses \"Wait until it returns to the payout threshold\" "
              "by itself."}}) {
        SCOPED_TRACE(testing::PrintToString(c.earlier_answers));
        forget_percentage_choices();
        for (int option : c.earlier_answers) record_manual_percentage_choice(option, false);
        // Taken after the history is recorded, so the comparison after the prompt shows just what
        // the time-out itself changed: nothing.
        const auto saved = saved_user_choice();
        const auto counts = percentage_choice_counts();
        std::string announced;
        when_shown("varnix_percentage_dialog", [this, &announced](QWidget* dialog) {
            // A missing label leaves `announced` empty and fails the comparison below; the clock
            // is still advanced, so the prompt ends instead of hanging.
            if (auto* timeout = dialog->findChild<QLabel*>("percentage_timeout")) {
                announced = timeout->text().toStdString();
                EXPECT_TRUE(timeout->isVisible());
            }
            clock.advance(PAYOUT_DIALOG_TIMEOUT_MS);
        });
        const PayoutPromptResult result = _prompt_percentage_change_choice(nullptr, &root, 0.92, options());
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(result.decision, c.expected);
        EXPECT_EQ(result.source, "timeout");
        EXPECT_EQ(std::get<2>(result.legacy_view()), true);
        EXPECT_EQ(saved_user_choice().choice, saved.choice);
        EXPECT_EQ(percentage_choice_counts(), counts);
    }
}

struct PreselectionCase {
    std::vector<int> earlier_answers;
    int preselected;  // the choice ticked when the question opens; -1: none (closing the question)
    PayoutDecision expected;
};

// The choice ticked when the question opens is the one its time-out takes and names: Submit
// pressed at once answers as the time-out does.
TEST_F(DialogFixture, ThePreselectedChoiceIsTheOneTheTimeOutTakes) {
    for (const PreselectionCase& c : std::vector<PreselectionCase>{
             {{}, 1, PayoutDecision::SWITCH_ASSET},          // not answered yet
             {{3}, 3, PayoutDecision::CONTINUE},             // one answer
             {{1, 3, 3}, 3, PayoutDecision::CONTINUE},       // one answer given most
             {{4, 2, 4, 2}, 2, PayoutDecision::WAIT},        // a tie: the earlier choice in the list
             {{3, -1}, -1, PayoutDecision::CANCEL},          // a tie with closing: closing
             {{-1, -1, 4}, -1, PayoutDecision::CANCEL}}) {   // closing given most
        SCOPED_TRACE(testing::PrintToString(c.earlier_answers));
        // Each history runs once per way of answering. Both must give the same decision; only the
        // source differs, "manual" or "timeout".
        for (const bool submit : {false, true}) {
            SCOPED_TRACE(submit ? "Submit at once" : "the time-out");
            // Rebuilt for each pass, because a submitted answer is counted itself and would shift
            // the history for the next one.
            forget_percentage_choices();
            for (int option : c.earlier_answers) record_manual_percentage_choice(option, false);
            // Read before the prompt opens, since Submit changes the counts this is worked out
            // from.
            const int timeout_choice = automatic_percentage_choice();
            int ticked = 0;
            int ticked_count = 0;
            std::string announced;
            when_shown("varnix_percentage_dialog", [&, submit](QWidget* dialog) {
                for (int option = 1; option <= 4; ++option) {
                    auto* radio = dialog->findChild<QRadioButton*>(QString("percentage_option_%1").arg(option));
                    ASSERT_NE(radio, nullptr);
                    if (radio->isChecked()) {
                        ticked = option;
                        ++ticked_count;
                    }
                }
                // No ticked radio stands for closing the question, so it maps to -1, the number
                // under which closing is recorded. Submit with nothing ticked then has to give
                // CANCEL.
                if (ticked_count == 0) ticked = -1;
                announced = dialog->findChild<QLabel*>("percentage_timeout")->text().toStdString();
                if (submit) {
                    click(dialog, "percentage_submit");
                } else {
                    clock.advance(PAYOUT_DIALOG_TIMEOUT_MS);
                }
            });
            const PayoutPromptResult result = _prompt_percentage_change_choice(nullptr, &root, 0.92, options());
            EXPECT_LE(ticked_count, 1);
            EXPECT_EQ(ticked, c.preselected);
            EXPECT_EQ(ticked, timeout_choice);
            EXPECT_EQ(announced, percentage_timeout_notice(c.preselected));
            EXPECT_EQ(result.decision, c.expected);
            EXPECT_EQ(result.source, submit ? "manual" : "timeout");
        }
    }
}

// The watcher sees 0.93 against a threshold of 0.92 on a later read and closes the dialog. The
// selected option 4 was not submitted, so it neither decides the result nor enters the counts.
TEST_F(DialogFixture, ReturningPayoutClosesWithRecoveredWhateverIsSelected) {
    when_shown("varnix_percentage_dialog", [this](QWidget* dialog) {
        click(dialog, "percentage_option_4");
        payout = 0.93;
    });
    const PayoutPromptResult result = _prompt_percentage_change_choice(nullptr, &root, 0.92, options());
    EXPECT_EQ(result.decision, PayoutDecision::RECOVERED);
    EXPECT_TRUE(result.percentage_returned);
    EXPECT_TRUE(percentage_choice_counts().empty());
}

TEST_F(DialogFixture, StoppingTheSessionClosesTheDecisionDialog) {
    TradeSessionPayoutState gate(0.92, "run", std::nullopt, "session");
    const PayoutDecisionContext context = gate.new_context("EUR/USD", 0.85);
    ASSERT_TRUE(gate.begin_episode(context).second);
    PercentageChoiceOptions given = options();
    given.payout_gate = &gate;
    given.decision_context = context;
    // Cancelled from inside the dialog's event loop, while the prompt is blocked. The dialog has
    // to notice it without any click, as the payout stays at 0.85 and the time-out is not
    // advanced.
    when_shown("varnix_percentage_dialog", [&gate](QWidget*) { gate.cancel_active("canonical_stop_requested"); });
    const auto started = std::chrono::steady_clock::now();
    const PayoutPromptResult result = _prompt_percentage_change_choice(nullptr, &root, 0.92, given);
    EXPECT_EQ(result.decision, PayoutDecision::INVALIDATED);
    // The source reads "manual" although nobody answered, so callers have to go by the decision to
    // recognise a stopped session.
    EXPECT_EQ(result.source, "manual");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // a guard against a hang, not a timing claim
    EXPECT_TRUE(percentage_choice_counts().empty());

    // The Stop came before the question could show: nothing is put to the user, for the question
    // and for the wait it may lead to.
    const PayoutDecisionContext later = gate.new_context("EUR/USD", 0.85);
    // The earlier episode was cancelled, so the gate has to accept a new one here before it can be
    // cancelled in turn.
    ASSERT_TRUE(gate.begin_episode(later).second);
    gate.cancel_active("canonical_stop_requested");
    given.decision_context = later;
    bool shown = false;
    QObject watch;  // its look ends with the case
    auto* look = new QTimer(&watch);
    // Polls every millisecond and keeps a hit once it has one, so a question that showed and
    // closed again while the calls below ran still counts.
    QObject::connect(look, &QTimer::timeout, &watch, [&shown] {
        shown = shown || shown_dialog("varnix_percentage_dialog") || shown_dialog("varnix_wait_dialog");
    });
    look->start(1);
    EXPECT_EQ(_prompt_percentage_change_choice(nullptr, &root, 0.92, given).decision, PayoutDecision::INVALIDATED);
    WaitOptions wait;
    wait.payout_gate = &gate;
    wait.decision_context = later;
    // Stays below 0.92, so the wait cannot end by reaching its target; the false comes from the
    // cancelled episode.
    wait.read_payout = [] { return 0.85; };
    EXPECT_FALSE(check_percentage_until_target(nullptr, &root, 0.92, wait));
    EXPECT_FALSE(shown) << "a question shown after the session's Stop";
}

TEST_F(DialogFixture, WorkerCallIsHandedToTheUiThreadAndRunsTheMarketMonitor) {
    std::atomic<int> samples{0};
    std::atomic<bool> monitor_ran{false};
    std::string monitor_thread;
    PercentageChoiceOptions given = options();
    given.market_sample_callback = [&samples](const nlohmann::ordered_json&) { ++samples; };
    given.market_observer = [&](BrowserSession*, StopSignal& stop, const auto& callback, const MarketMonitorOptions&) {
        // A plain string is enough: it is written before the atomic `monitor_ran` is set, and the
        // test reads it after loading that flag, when the prompt has already returned.
        monitor_thread = current_thread_name().value_or("");
        monitor_ran = true;
        while (!stop.wait(0.01)) callback(nlohmann::ordered_json::object());
    };
    // `launch::async` forces a real second thread. A deferred call would run inside `get` on the
    // UI thread and would not exercise the hand-over.
    auto answer = std::async(std::launch::async, [&] {
        return _prompt_percentage_change_choice(nullptr, &root, 0.92, given);
    });
    // The worker's dialog can only be built while this thread runs events. The 60000 is a generous
    // limit against a hang, not an expected duration.
    ASSERT_TRUE(pump_until([] { return shown_dialog("varnix_percentage_dialog") != nullptr; }, 60000));
    ASSERT_TRUE(pump_until([&] { return samples.load() > 0; }, 60000));
    QWidget* dialog = shown_dialog("varnix_percentage_dialog");
    click(dialog, "percentage_option_2");
    click(dialog, "percentage_submit");
    // Waits by pumping, not by `get`: the worker needs the UI thread to finish the dialog, so
    // blocking here would leave both waiting for each other.
    ASSERT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 60000));
    const PayoutPromptResult result = answer.get();
    EXPECT_EQ(result.decision, PayoutDecision::WAIT);
    EXPECT_TRUE(monitor_ran.load());
    // Its whole name, as its log lines carry it; the OS keeps only the first 15 characters.
    EXPECT_EQ(monitor_thread, PERCENTAGE_MARKET_MONITOR_THREAD);
    // The prompt returned after the monitor ended: no sample arrives any more.
    const int seen = samples.load();
    // A monitor still running would call back many times during this pause, so an unchanged count
    // shows that it has ended.
    ui_test::pump(50);
    EXPECT_EQ(samples.load(), seen);
}

TEST_F(DialogFixture, AnIdenticalDecisionAlreadyOpenGivesNoSelection) {
    TradeSessionPayoutState gate(0.92);
    const PayoutDecisionContext context = gate.new_context("EUR/USD", 0.85);
    PercentageChoiceOptions given = options();
    given.decision_context = context;
    // Stays empty if the inner call is not reached, which tells "not asked" apart from an
    // INVALIDATED answer.
    std::optional<PayoutPromptResult> second;
    when_shown("varnix_percentage_dialog", [&](QWidget* dialog) {
        // Made from within the first dialog's event loop with the same context. It has to return
        // at once with INVALIDATED; the first dialog stays open and still takes its answer through
        // Submit.
        second = _prompt_percentage_change_choice(nullptr, &root, 0.92, given);
        click(dialog, "percentage_submit");
    });
    EXPECT_EQ(_prompt_percentage_change_choice(nullptr, &root, 0.92, given).decision, PayoutDecision::SWITCH_ASSET);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->decision, PayoutDecision::INVALIDATED);
}

TEST_F(DialogFixture, AssetChangeConfirmation) {
    // With no owner there is nobody to ask, so the change goes ahead without a dialog.
    EXPECT_TRUE(_confirm_asset_change(nullptr));

    when_shown("varnix_asset_change_dialog", [this](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Changing Asset");
        EXPECT_EQ(dialog->size(), QSize(430, 225));
        EXPECT_GT(ui_test::colour_share(dialog, ui_test::DARK_DIALOG_GROUND), 0.6);
        EXPECT_NE(label_text(dialog).find("Switching to a different asset means Varnix will start gathering fresh "
                                          "market data.\n\nThis may delay the next trade"),
                  std::string::npos);
        screenshot(dialog, "changing_asset");
        // The time-out counts as a yes here, unlike Cancel or closing the window, which both give
        // false below.
        clock.advance(PAYOUT_DIALOG_TIMEOUT_MS);  // nobody at the screen for 60 s
    });
    EXPECT_TRUE(_confirm_asset_change(&root));

    when_shown("varnix_asset_change_dialog", [](QWidget* dialog) { click(dialog, "asset_change_cancel"); });
    EXPECT_FALSE(_confirm_asset_change(&root));
    // Covers both earlier dialogs: the first one's time-out has fired and the second one's was
    // cancelled by the click.
    EXPECT_EQ(clock.pending(PAYOUT_DIALOG_TIMEOUT_MS), 0);

    when_shown("varnix_asset_change_dialog", [](QWidget* dialog) { dialog->close(); });
    EXPECT_FALSE(_confirm_asset_change(&root));

    // Set up before the worker starts, on this thread, because the polling timer needs the UI
    // thread's event loop.
    when_shown("varnix_asset_change_dialog", [](QWidget* dialog) { click(dialog, "asset_change_continue"); });
    auto answer = std::async(std::launch::async, [&] { return _confirm_asset_change(&root); });
    ASSERT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 60000));
    EXPECT_TRUE(answer.get());
}

TEST_F(DialogFixture, WaitDialogEndsWhenThePayoutReachesTheThreshold) {
    WaitOptions given;
    given.read_payout = [this] { return payout.load(); };
    when_shown("varnix_wait_dialog", [this](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Waiting");
        EXPECT_EQ(dialog->size(), QSize(350, 150));
        screenshot(dialog, "waiting");
        // Exactly the threshold: reaching it is enough, it need not be exceeded.
        payout = 0.92;
    });
    EXPECT_TRUE(check_percentage_until_target(nullptr, &root, 0.92, given));
    // The call has already returned true, so the notice does not hold up trading; it opens on its
    // own and needs events pumped to appear.
    ASSERT_TRUE(pump_until([] { return shown_dialog("varnix_target_reached") != nullptr; }));
    QWidget* notice = shown_dialog("varnix_target_reached");
    EXPECT_EQ(notice->size(), QSize(400, 120));
    EXPECT_EQ(label_text(notice), "Payout threshold reached. Trading has resumed");
    screenshot(notice, "target_reached");
    // Fires time-outs of up to 10 seconds, which closes the notice without a click on its OK
    // button.
    clock.advance(TARGET_REACHED_CLOSE_MS);
    EXPECT_TRUE(pump_until([] { return shown_dialog("varnix_target_reached") == nullptr; }));
}

// Two ways to end the wait without the payout returning, which stays at 0.85 throughout: the
// Cancel button, and the gate cancelling the episode the dialog was opened for. Both give false.
TEST_F(DialogFixture, WaitDialogCancelAndLifecycle) {
    WaitOptions given;
    given.read_payout = [this] { return payout.load(); };
    when_shown("varnix_wait_dialog", [](QWidget* dialog) { click(dialog, "wait_cancel"); });
    EXPECT_FALSE(check_percentage_until_target(nullptr, &root, 0.92, given));

    TradeSessionPayoutState gate(0.92);
    const PayoutDecisionContext context = gate.new_context("EUR/USD", 0.85);
    ASSERT_TRUE(gate.begin_episode(context).second);
    given.payout_gate = &gate;
    given.decision_context = context;
    when_shown("varnix_wait_dialog", [&gate](QWidget*) { gate.cancel_active("canonical_stop_requested"); });
    EXPECT_FALSE(check_percentage_until_target(nullptr, &root, 0.92, given));
}

TEST_F(DialogFixture, WaitDialogShowsTheCodedErrorWhenThePayoutCannotBeRead) {
    WaitOptions given;
    // The explicit `double` is needed: a lambda that only throws would be deduced as returning
    // void and would not fit the reader's type.
    given.read_payout = []() -> double { throw ElementNotFoundError("no payout element"); };
    std::string shown_text;
    // Armed before the call, because the error message comes up while
    // `check_percentage_until_target` is still running.
    ui_test::answer_next_message(
        [&shown_text](QWidget* popup) { shown_text = popup->windowTitle().toStdString() + label_text(popup); });
    EXPECT_FALSE(check_percentage_until_target(nullptr, &root, 0.92, given));
    EXPECT_NE(shown_text.find("VNX-"), std::string::npos) << shown_text;
    // The message has been dealt with by the time the call returns, so none is left over for the
    // next test.
    EXPECT_TRUE(ui_test::message_popups().empty());
}

TEST_F(DialogFixture, TimeFrameUnavailableLegacyDialog) {
    when_shown("varnix_timeframe_unavailable", [](QWidget* dialog) {
        EXPECT_NE(label_text(dialog).find("The selected time frame 'M5' is not currently available."),
                  std::string::npos);
        EXPECT_TRUE(dialog->findChild<QRadioButton*>("timeframe_option_2")->isChecked());
        click(dialog, "timeframe_continue");
    });
    EXPECT_EQ(_prompt_timeframe_unavailable_action(&root, "M5", std::string("M3")), 2);

    when_shown("varnix_timeframe_unavailable", [](QWidget* dialog) {
        // Without a replacement period there is nothing option 2 could switch to, so it is shown
        // disabled.
        EXPECT_FALSE(dialog->findChild<QRadioButton*>("timeframe_option_2")->isEnabled());
        click(dialog, "timeframe_option_3");
        dialog->close();
    });
    EXPECT_EQ(_prompt_timeframe_unavailable_action(&root, "M5", std::nullopt), 3);
}

// The trading window's configuration sync asks through the window's table: the real dialogs over
// the trading window, asked from the worker and answered by the user there.
TEST(TradingWindowPayoutDialogs, TheSyncAsksOverTheTradingWindow) {
    TestDialogClock clock;
    // This test has no fixture, so it clears the choices itself, here and again at its end.
    forget_percentage_choices();
    testing_support::TempFolder data;
    // Points the application's data at the temporary folder before the window is created. Locals
    // are destroyed in reverse order, so the variable is restored before the folder goes.
    testing_support::ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    auto master = std::make_unique<QWidget>();
    // Owned by `master`, not by this test. The QPointer turns null by itself once the parent has
    // deleted the window.
    QPointer<QWidget> window = new QWidget(master.get(), Qt::Window);
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", nullptr);
    window->show();
    EXPECT_EQ(trading_window_root(gui), window.data());
    ASSERT_TRUE(has_gui_method("payout_decision_dialogs"));
    // The table holds untyped values, so the type named here has to match the bound one exactly;
    // otherwise `any_cast` throws and the test fails.
    const auto dialogs = std::any_cast<PayoutDecisionDialogs>(gui_method(gui, "payout_decision_dialogs"));
    // Calling an empty `std::function` throws, so each of the four is checked before the worker
    // uses any.
    ASSERT_TRUE(dialogs.confirm_asset_change && dialogs.prompt_percentage_change_choice &&
                dialogs.check_percentage_until_target && dialogs.show_error);

    auto decision = std::async(std::launch::async, [&] {
        return dialogs.prompt_percentage_change_choice(0.92, nullptr, std::nullopt);
    });
    ASSERT_TRUE(pump_until([] { return shown_dialog("varnix_percentage_dialog") != nullptr; }, 60000));
    QWidget* dialog = shown_dialog("varnix_percentage_dialog");
    // Shows that the dialog belongs to the trading window itself, not to its master or to nothing.
    EXPECT_EQ(dialog->parentWidget(), window.data());
    click(dialog, "percentage_option_3");
    click(dialog, "percentage_submit");
    ASSERT_TRUE(pump_until([&] { return decision.wait_for(0s) == std::future_status::ready; }, 60000));
    EXPECT_EQ(decision.get().decision, PayoutDecision::CONTINUE);

    // With an owner the switch is asked, not taken as the owner-less yes.
    auto confirmed = std::async(std::launch::async, [&] { return dialogs.confirm_asset_change(); });
    ASSERT_TRUE(pump_until([] { return shown_dialog("varnix_asset_change_dialog") != nullptr; }, 60000));
    QWidget* confirmation = shown_dialog("varnix_asset_change_dialog");
    EXPECT_EQ(confirmation->parentWidget(), window.data());
    click(confirmation, "asset_change_cancel");
    ASSERT_TRUE(pump_until([&] { return confirmed.wait_for(0s) == std::future_status::ready; }, 60000));
    EXPECT_FALSE(confirmed.get());

    forget_percentage_choices();
    // Lets events still queued by the dialogs run while the window exists. The pump after
    // `master.reset()` does the same for what the teardown queues, while the test clock and the
    // data folder are still there.
    ui_test::pump(20);
    master.reset();
    ui_test::pump(20);
}

TEST(MonitorPercentage, SetsTheUpdateSignalWhenThePayoutIsBack) {
    TestDialogClock clock;
    std::atomic<int> reads{0};
    StopSignal stop;
    StopSignal update;
    std::thread watcher([&] {
        // The reads give 0.85, 0.85 and then 0.93, which reaches 0.92. The null window means there
        // is nothing to close.
        monitor_percentage([&reads] { return ++reads >= 3 ? 0.93 : 0.85; }, stop, update, 0.92, nullptr);
    });
    // Returns only because the monitor ends by itself: `stop` is not set in this test. A count of
    // exactly 3 also shows that no read follows the one that set `update`.
    watcher.join();
    EXPECT_TRUE(update.is_set());
    EXPECT_EQ(reads.load(), 3);
}

}  // namespace
}  // namespace varnix
