/*
 * Asks the user what to do when an asset's payout falls below the threshold, waits for the payout
 * to return, and confirms asset or time-frame switches. A caller on any thread hands a dialog
 * builder to run_dialog_on_ui, which runs it on the UI thread and gives back the answer through a
 * shared Handover. Background watchers read the payout and touch widgets only through calls posted
 * to the UI thread, where a QPointer tells whether the dialog still exists. The first answer
 * closes a dialog and later ones are ignored. The prompt and the wait both join their watchers
 * before returning. The last functions bundle the dialogs for the decision workflow and register
 * them on TradingGUI.
 */
#include "window/qt/payout_dialogs.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <condition_variable>
#include <random>
#include <stop_token>
#include <thread>

#include "foundation/app_errors.hpp"
#include "foundation/defaults.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "foundation/ui/window_utils.hpp"
#include "page/trade_configuration.hpp"
#include "platform/thread_name.hpp"
#include "recovery/observation_bridge.hpp"
#include "window/gui_observation_bridge.hpp"
#include "window/qt/trading_window.hpp"
#include "window/trading_gui.hpp"
#include "window/window_log.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// Built on the first call rather than at static initialisation, because a QFont needs the
// application object to exist.
const QFont& dialog_font() {
    static const QFont font("yu gothic ui", 10);
    return font;
}

// Plain text keeps any markup in the message literal. The fixed width makes the wrapped height
// predictable, which PercentageDialog relies on when it works out its own height.
QLabel* wrapped_label(const std::string& text, int width, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setFont(dialog_font());
    return label;
}

QPushButton* button(const char* text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setFont(dialog_font());
    return b;
}

// WA_DeleteOnClose makes closing also destroy the widget, so code that may run after a close must
// hold the dialog by QPointer and test it first.
QWidget* new_dialog(QWidget* root, const char* name, const char* title) {
    auto* dialog = new QWidget(root, Qt::Dialog);
    dialog->setObjectName(name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    dialog->setFont(dialog_font());
    apply_dark_dialog_style(dialog);
    return dialog;
}

// Without an application object there is no UI thread and the answer is false; run_dialog_on_ui
// then tries to post, fails and throws instead of building a widget.
bool on_ui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Posts `call` to the UI thread's event loop; false when there is no UI thread to post to.
bool post_to_ui(std::function<void()> call) {
    // The queued connection runs the call from the event loop later, even when the poster is
    // already on the UI thread. A true result means only that the call was queued, not that it has
    // run.
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    return QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

// What a caller waits for: the dialog's answer, filled on the UI thread.
template <class R>
class Handover {
public:
    // The first result wins, whether a value or an error: once finished_ is set, a later complete
    // or fail changes nothing. That lets several endings race for the same dialog without
    // coordinating among themselves.
    void complete(R value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            value_ = std::move(value);
            finished_ = true;
        }
        changed_.notify_all();
    }
    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            error_ = std::move(error);
            finished_ = true;
        }
        changed_.notify_all();
    }
    bool finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    // Blocks until a result is in, then rethrows a stored error on the caller's thread or returns
    // the value. Called on the UI thread before an answer exists it would stop the very events
    // that produce one, so run_dialog_on_ui calls it there only after finished() is true.
    R take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return finished_; });
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::optional<R> value_;
    std::exception_ptr error_;
};

// Runs `start` (which builds a dialog and later calls its `done`) on the UI thread and returns the
// answer. On the UI thread the events go on being handled meanwhile; from another thread the
// caller blocks. A failure of `start`, or a post that never runs, reaches the caller.
template <class R>
R run_dialog_on_ui(std::function<void(std::function<void(R)>)> start) {
    // Shared ownership, because the done function is kept by the dialog and may outlive this call
    // while the dialog is waiting to be deleted.
    auto handover = std::make_shared<Handover<R>>();
    std::function<void(R)> done = [handover](R value) { handover->complete(std::move(value)); };
    if (on_ui_thread()) {
        // On the UI thread a failure of start simply propagates from here. When start answers at
        // once, as it does for a decision that has already ended, the event loop below is not
        // entered.
        start(done);
        if (!handover->finished()) {
            // A nested loop keeps the dialog and the rest of the window responsive. The done
            // function only fills the handover and knows nothing of this loop, so a timer looks
            // for the answer every 50 ms; an answer given 10 ms after one tick is noticed about 40
            // ms later.
            QEventLoop loop;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (handover->finished()) loop.quit();
            });
            poll.start(50);
            loop.exec();
        }
        return handover->take();
    }
    // Told when the posted call is dropped unrun (the application went first).
    struct Unrun {
        std::shared_ptr<Handover<R>> handover;
        bool ran = false;
        ~Unrun() {
            if (!ran) {
                handover->fail(std::make_exception_ptr(VarnixRuntimeError("The UI thread ended before the dialog opened.")));
            }
        }
    };
    // The guard is shared because std::function needs copyable closures. Its destructor runs when
    // the last copy of the posted call is gone, and reports a failure only if the call never
    // started.
    auto unrun = std::make_shared<Unrun>();
    unrun->handover = handover;
    const bool posted = post_to_ui([unrun, start = std::move(start), done] {
        // Set before start runs, so that from here on a failure is reported by the catch below
        // with its own exception and not by the guard's general message.
        unrun->ran = true;
        try {
            start(done);
        } catch (...) {
            unrun->handover->fail(std::current_exception());
        }
    });
    if (!posted) {
        // The caller gets the exception thrown here directly, so the guard is told to stay quiet.
        unrun->ran = true;
        throw VarnixRuntimeError("Unable to hand the dialog to the UI thread.");
    }
    // Drops the caller's own reference before blocking. If it were kept, a posted call discarded
    // with the event queue would not destroy the guard, no failure would be recorded, and take
    // would wait for ever.
    unrun.reset();
    return handover->take();
}

// Waits `seconds` unless a stop is requested first; true when stopped.
bool wait_stopped(const std::stop_token& stop, double seconds) {
    // The mutex and condition exist only to make the sleep interruptible: the predicate stays
    // false, so the wait ends by time or by the stop request. With a pause of 3.0 seconds and a
    // stop after 0.5, it returns true at about 0.5. A negative pause counts as zero.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, stop, std::chrono::duration<double>(std::max(0.0, seconds)), [] { return false; }) ||
           stop.stop_requested();
}

// The lock covers one read and is free again during the pause between reads, so other users of the
// browser session get their turn. A null lock means the caller needs no exclusion.
double read_payout_holding(const PayoutReader& read, std::recursive_mutex* lock) {
    if (lock == nullptr) return read();
    std::lock_guard held(*lock);
    return read();
}

// The background threads of one open dialog, joined by the caller once the dialog has answered.
struct DialogWatchers {
    // The payout watcher listens to its jthread stop token, while the market observer takes a
    // StopSignal; stop therefore has to raise both kinds.
    std::jthread payout_watcher;
    std::jthread market_monitor;
    StopSignal monitor_stop;
    // Only signals and does not wait, so a dialog can call it on the UI thread while it is
    // answering. Waiting for the threads is left to join, which the function that opened the
    // dialog calls.
    void stop() {
        payout_watcher.request_stop();
        market_monitor.request_stop();
        monitor_stop.set();
    }
    void join() {
        // Asking for the stop first keeps the joins from waiting on threads nobody told to end. A
        // watcher that was not started is not joinable and is skipped, so join also suits a dialog
        // that did not open.
        stop();
        if (payout_watcher.joinable()) payout_watcher.join();
        if (market_monitor.joinable()) market_monitor.join();
    }
};

// Whether the gate's active episode is still this decision.
bool decision_still_current(const TradeSessionPayoutState& gate, const std::optional<PayoutDecisionContext>& context) {
    // A missing or finished episode means the decision is over. Without a context, as with the
    // older entries, any unfinished episode counts as current; with one, the episode must carry
    // the same context, so a newer decision does not keep an old dialog open.
    const auto episode = gate.active_episode();
    if (!episode || episode->done()) return false;
    return !context || episode->context == *context;
}

// What the page pays now, under the question: the threshold alone does not say how far below it is.
std::string current_payout_line(std::optional<double> payout) {
    if (!payout) return "Reading the payout the page offers now...";
    return "The page offers " + payout_percent_text(*payout) + "% on this asset now.";
}

std::string threshold_question(double threshold) {
    return "Current asset's payout is below your payout threshold (" + payout_percent_text(threshold) +
           "%). What would you like to do?";
}

// ---- "Percentage Changed" ----

struct PromptAnswer {
    // 1 to 4 are the radio buttons' ids. 0 stands for an ending without a choice: not shown,
    // decision over, or payout returned. -1 means the question was closed or submitted with
    // nothing selected.
    int option = 0;
    bool percentage_returned = false;
    bool automatic = false;
};

// A returned payout overrides the option number. Only the time-out sets automatic, so the other
// endings, including a returned payout, carry the source "manual".
PayoutPromptResult prompt_result(const PromptAnswer& answer) {
    PayoutPromptResult result;
    result.decision =
        answer.percentage_returned ? PayoutDecision::RECOVERED : payout_decision_from_option(answer.option);
    result.percentage_returned = answer.percentage_returned;
    result.source = answer.automatic ? "timeout" : "manual";
    return result;
}

// The "Percentage Changed" question. Submit, closing, the time-out, the payout watcher and the
// decision check all end in answer(), which lets only the first through. The owner sets the three
// callbacks after construction; until then they are empty and are skipped.
class PercentageDialog : public QWidget {
public:
    PercentageDialog(QWidget* root, double threshold, std::optional<double> current)
        : QWidget(root, Qt::Dialog), automatic_(automatic_percentage_choice()) {
        setObjectName("varnix_percentage_dialog");
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle("Percentage Changed");
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        setFont(dialog_font());
        apply_dark_dialog_style(this);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(wrapped_label(threshold_question(threshold), 390, this));
        current_ = wrapped_label(current_payout_line(current), 390, this);
        current_->setObjectName("percentage_current_payout");
        layout->addWidget(current_);
        choices_ = new QButtonGroup(this);
        // The button group's ids equal the option numbers, so checkedId can be passed on as the
        // answer without a translation, and the time-out's choice can be looked up by its number.
        for (int option = 1; option <= 4; ++option) {
            auto* radio = new QRadioButton(QString::fromStdString(percentage_option_text(option)), this);
            radio->setObjectName(QString("percentage_option_%1").arg(option));
            radio->setFont(dialog_font());
            choices_->addButton(radio, option);
            layout->addWidget(radio);
        }
        // The time-out's answer is the one selected: Submit (or Return) at once answers as the
        // time-out would. When that is closing the question no choice is selected, and Submit with
        // none selected answers as closing does.
        if (QAbstractButton* preselected = choices_->button(automatic_)) preselected->setChecked(true);
        remember_ = new QCheckBox("Remember my choice", this);
        remember_->setObjectName("percentage_remember");
        remember_->setFont(dialog_font());
        layout->addWidget(remember_);
        // The counts change only by manual answers, none of which comes while this one is open:
        // the choice taken now is the one the time-out makes.
        auto* timeout = wrapped_label(percentage_timeout_notice(automatic_), 390, this);
        timeout->setObjectName("percentage_timeout");
        timeout->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        layout->addWidget(timeout);
        auto* submit = button("Submit", "percentage_submit", this);
        layout->addWidget(submit, 0, Qt::AlignCenter);
        connect(submit, &QPushButton::clicked, this, [this] {
            answer({choices_->checkedButton() != nullptr ? choices_->checkedId() : -1, false, false}, true);
        });
        bind_dialog_keys(this, submit, nullptr);
        adjustSize();
        // The time-out's line adds its own height to the least one, so the rest keeps its layout:
        // the choices where they were, Submit as far from the foot.
        const int added = timeout->heightForWidth(390) + layout->spacing();
        const int least = 280 + added;
        setFixedSize(410, std::min(std::max(least, sizeHint().height()), std::max(least, primary_screen_available_height() - 100)));
    }

    void show_current_payout(double payout) { current_->setText(QString::fromStdString(current_payout_line(payout))); }
    // What the time-out answers: the choice selected when the dialog opened.
    int automatic_choice() const { return automatic_; }

    // Set by the prompt function and called on the UI thread from answer(). Replacing one after
    // the dialog has answered has no effect.
    std::function<void(PromptAnswer)> on_answer;
    std::function<void()> cancel_timeout;
    std::function<void()> stop_watchers;

    // Closing happens once: watchers stopped, time-out cancelled, a manual answer remembered.
    void answer(PromptAnswer given, bool manual) {
        if (answered_) return;
        // Set before anything else, because close() below leads to closeEvent, which would
        // otherwise give a second answer of -1 and record it as a manual choice.
        answered_ = true;
        if (stop_watchers) stop_watchers();
        if (cancel_timeout) {
            // A failing cancel is only logged: the caller is still waiting for the answer, and an
            // exception here would skip on_answer. A time-out that fires afterwards is ignored by
            // the answered_ test.
            try {
                cancel_timeout();
            } catch (const std::exception& error) {
                window_log("DEBUG", std::string("Unable to cancel the payout dialog time-out: ") + error.what());
            }
        }
        // Time-outs, a returned payout and an ended decision pass manual as false and so do not
        // change what is remembered or counted. Closing the window does count as manual, with
        // option -1.
        if (manual) record_manual_percentage_choice(given.option, remember_->isChecked());
        if (on_answer) on_answer(given);
        close();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // Reached without an answer when the user closes the window. The nested close() inside
        // answer finds answered_ already set and does not recurse further.
        if (!answered_) answer({-1, false, false}, true);
        QWidget::closeEvent(event);
    }

private:
    const int automatic_;
    QButtonGroup* choices_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QLabel* current_ = nullptr;
    bool answered_ = false;
};

// Runs on the UI thread once the dialog is up and starts up to two threads: one compares the
// payout with the threshold, the other feeds market samples to the callback. Both are stored in
// the caller's DialogWatchers, which must stay alive until they are joined.
void start_prompt_watchers(DialogWatchers& watchers, const QPointer<PercentageDialog>& dialog,
                           std::shared_ptr<BrowserSession> driver, double threshold,
                           const PercentageChoiceOptions& options) {
    PayoutReader read = options.read_payout ? options.read_payout : page_payout_reader(driver);
    std::recursive_mutex* lock = options.driver_access_lock;
    // Copied, so that the watcher thread works from its own settings and not from the shared clock
    // object.
    const PayoutDialogClock clock = payout_dialog_clock();
    watchers.payout_watcher = std::jthread([read, lock, threshold, dialog, clock](std::stop_token stop) {
        while (!stop.stop_requested()) {
            double payout = 0.0;
            try {
                payout = read_payout_holding(read, lock);
            } catch (const std::exception&) {
                return;  // the dialog stays open; the user still answers it
            }
            // Reaching the threshold is enough. With 0.92, a reading of 0.91 updates the line
            // under the question and waits for the next read, while 0.92 answers the dialog as
            // recovered and ends the watcher.
            if (payout >= threshold) {
                // The QPointer is tested inside the posted call, on the thread that deletes the
                // dialog. If the user submitted meanwhile, the dialog is gone or already answered
                // and this does nothing.
                post_to_ui([dialog] {
                    if (dialog) dialog->answer({0, true, false}, false);
                });
                return;
            }
            post_to_ui([dialog, payout] {
                if (dialog) dialog->show_current_payout(payout);
            });
            const double pause = clock.watcher_interval_seconds ? clock.watcher_interval_seconds() : 3.0;
            if (wait_stopped(stop, pause)) return;
        }
    });
    // Sampling needs both somewhere to send the samples and an observer to produce them. With
    // either missing the dialog works without it.
    if (options.market_sample_callback && options.market_observer) {
        MarketMonitorOptions monitor;
        monitor.driver_access_lock = lock;
        monitor.session_sample_supplier = options.session_sample_supplier;
        // The watchers are captured by reference for their stop signal, which holds only because
        // the prompt joins this thread before letting them go. The driver is captured as a
        // shared_ptr, so the session object outlives the raw pointer handed to the observer.
        watchers.market_monitor = std::jthread([&watchers, driver, observer = options.market_observer,
                                                callback = options.market_sample_callback, monitor] {
            set_current_thread_name(PERCENTAGE_MARKET_MONITOR_THREAD);
            try {
                observer(driver.get(), watchers.monitor_stop, callback, monitor);
            } catch (const std::exception& error) {
                window_log("DEBUG", std::string("The percentage market monitor ended: ") + error.what());
            }
        });
    }
}

}  // namespace

PayoutDialogClock system_payout_dialog_clock() {
    PayoutDialogClock clock;
    // Arms a one-shot timer and returns the function that cancels it. It has to be called on a
    // thread with an event loop, in practice the UI thread, since the timer belongs to the thread
    // that creates it.
    clock.arm = [](int ms, std::function<void()> fire) -> std::function<void()> {
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
            // deleteLater defers the destruction until control is back in the event loop, so the
            // closure holding fire stays valid while it runs. Nothing else owns the timer when it
            // has fired.
            timer->deleteLater();
            fire();
        });
        timer->start(ms);
        QPointer<QTimer> guard(timer);
        // Cancelling is harmless at any point: after the timer has been deleted the guard is null,
        // and a second deleteLater before that adds nothing.
        return [guard] {
            if (guard) {
                guard->stop();
                guard->deleteLater();
            }
        };
    };
    clock.watcher_interval_seconds = [] {
        // Each thread has its own generator, so watchers draw without a lock. Pauses centre on 3
        // seconds with a deviation of 0.2, and the floor of 0.1 keeps a rare low or negative draw
        // from turning the watcher into a busy loop.
        thread_local std::mt19937 engine{std::random_device{}()};
        std::normal_distribution<double> draw(3.0, 0.2);
        return std::max(0.1, draw(engine));
    };
    return clock;
}

// Returns the one shared clock by reference, so an assignment through it changes the timing of
// dialogs opened later. Threads already watching keep the copy they took.
PayoutDialogClock& payout_dialog_clock() {
    static PayoutDialogClock clock = system_payout_dialog_clock();
    return clock;
}

PayoutReader page_payout_reader(std::shared_ptr<BrowserSession> driver) {
    // The closure shares ownership of the session. A null driver is noticed when the payout is
    // read, not when the reader is made, so the failure surfaces in the watcher thread and is
    // handled there.
    return [driver] {
        if (!driver) throw BrowserSessionError("The browser session is closed.");
        return current_percent_decimal(*driver);
    };
}

PayoutPromptResult _prompt_percentage_change_choice(std::shared_ptr<BrowserSession> driver, QWidget* root,
                                                    double payout_threshold,
                                                    const PercentageChoiceOptions& options) {
    // Shared, because the dialog's stop_watchers closure also holds it and the dialog may be
    // destroyed only after this function has returned.
    auto watchers = std::make_shared<DialogWatchers>();
    QPointer<QWidget> owner(root);
    // The popup coordinator receives the decision's check id as the message, which distinguishes
    // one decision from the next. Callers without a context share the word "legacy".
    const std::string message = options.decision_context ? options.decision_context->check_id : "legacy";
    PromptAnswer answer;
    try {
        answer = run_dialog_on_ui<PromptAnswer>([=](std::function<void(PromptAnswer)> done) {
            // Ended before it could show (the session's Stop came first): nothing to ask.
            if (options.payout_gate && !decision_still_current(*options.payout_gate, options.decision_context)) {
                done(PromptAnswer{});
                return;
            }
            QPointer<PercentageDialog> built;
            const auto shown = popup_coordinator.present(
                owner.data(), "payout_decision", "Percentage Changed", message,
                [&]() -> QWidget* {
                    const std::optional<double> observed =
                        options.decision_context ? std::optional<double>(options.decision_context->observed_payout)
                                                 : std::nullopt;
                    built = new PercentageDialog(owner.data(), payout_threshold, observed);
                    return built.data();
                },
                true, true, false);
            // Nothing was built here, so the callbacks, the time-out and the watchers below must
            // not be attached; the caller gets the option 0 answer at once.
            if (!shown.created || !built) {
                done(PromptAnswer{});  // the same decision is already on screen
                return;
            }
            PercentageDialog* dialog = built.data();
            dialog->on_answer = done;
            dialog->stop_watchers = [watchers] { watchers->stop(); };
            const PayoutDialogClock& clock = payout_dialog_clock();
            // The time-out gives the choice that was preselected on opening, not the one the user
            // may have clicked since without submitting, and marks it as automatic.
            dialog->cancel_timeout = clock.arm(PAYOUT_DIALOG_TIMEOUT_MS, [built] {
                if (built) built->answer({built->automatic_choice(), false, true}, false);
            });
            if (TradeSessionPayoutState* gate = options.payout_gate) {
                // A child of the dialog, so it stops when the dialog is destroyed. It polls on the
                // UI thread and closes a question whose decision has ended elsewhere, such as by
                // the session's Stop.
                auto* check = new QTimer(dialog);
                QObject::connect(check, &QTimer::timeout, dialog, [gate, built, context = options.decision_context] {
                    if (built && !decision_still_current(*gate, context)) built->answer({0, false, false}, false);
                });
                check->start(clock.lifecycle_check_ms);
            }
            start_prompt_watchers(*watchers, built, driver, payout_threshold, options);
        });
    } catch (...) {
        // Also needed on failure: threads may already be running when the exception arrives, and
        // they use the watchers and the caller's lock.
        watchers->join();
        throw;
    }
    // After this no thread of the dialog still reads the page or calls the sample callback, so the
    // caller may use or release what it passed in.
    watchers->join();
    return prompt_result(answer);
}

// ---- "Waiting" and "Target Reached" ----

namespace {

// Opens the notice and returns without waiting for it. The cancel function from arm is dropped on
// purpose of simplicity: if OK was pressed first, the guard is null and the late time-out does
// nothing.
void show_target_reached(QWidget* root) {
    QWidget* notice = new_dialog(root, "varnix_target_reached", "Target Reached");
    auto* layout = new QVBoxLayout(notice);
    layout->addWidget(wrapped_label("Payout threshold reached. Trading has resumed", 360, notice), 0, Qt::AlignCenter);
    auto* ok = button("OK", "target_reached_ok", notice);
    QObject::connect(ok, &QPushButton::clicked, notice, &QWidget::close);
    bind_dialog_keys(notice, ok, ok);
    layout->addWidget(ok, 0, Qt::AlignCenter);
    notice->setFixedSize(400, 120);
    QPointer<QWidget> guard(notice);
    popup_coordinator.prepare_popup(notice, root, false, false, true);
    payout_dialog_clock().arm(TARGET_REACHED_CLOSE_MS, [guard] {
        if (guard) guard->close();
    });
}

// Shows that trading is waiting and offers only Cancel. Cancel and closing the window both answer
// false; true comes from the payout watcher through finish. Unlike the percentage question, it has
// no time-out.
class WaitDialog : public QWidget {
public:
    explicit WaitDialog(QWidget* root) : QWidget(root, Qt::Dialog) {
        setObjectName("varnix_wait_dialog");
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle("Waiting");
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        setFont(dialog_font());
        apply_dark_dialog_style(this);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(wrapped_label("Waiting for the payout to reach the threshold...", 320, this), 0,
                          Qt::AlignCenter);
        auto* cancel = button("Cancel", "wait_cancel", this);
        connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
        bind_dialog_keys(this, cancel, cancel);
        layout->addWidget(cancel, 0, Qt::AlignCenter);
        setFixedSize(350, 150);
    }

    std::function<void(bool)> on_answer;
    std::function<void()> stop_watchers;

    // Closes the dialog; tells the answer unless `tell` is false (the caller tells it later).
    void finish(bool reached, bool tell = true) {
        // Makes the call from closeEvent harmless: close() below re-enters finish, which returns
        // here without answering again.
        if (answered_) return;
        answered_ = true;
        if (stop_watchers) stop_watchers();
        if (tell && on_answer) on_answer(reached);
        close();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        finish(false);
        QWidget::closeEvent(event);
    }

private:
    bool answered_ = false;
};

}  // namespace

// Blocks until the payout reaches the threshold, and returns true only then. Cancelling, closing,
// the end of the decision and a failed read all return false. The watcher does the reading while
// the UI thread keeps the dialog alive.
bool check_percentage_until_target(std::shared_ptr<BrowserSession> driver, QWidget* root, double payout_threshold,
                                   const WaitOptions& options) {
    auto watchers = std::make_shared<DialogWatchers>();
    QPointer<QWidget> owner(root);
    PayoutReader read = options.read_payout ? options.read_payout : page_payout_reader(driver);
    bool reached = false;
    try {
        reached = run_dialog_on_ui<bool>([=](std::function<void(bool)> done) {
            if (options.payout_gate && !decision_still_current(*options.payout_gate, options.decision_context)) {
                done(false);
                return;
            }
            QPointer<WaitDialog> dialog = new WaitDialog(owner.data());
            dialog->on_answer = done;
            dialog->stop_watchers = [watchers] { watchers->stop(); };
            popup_coordinator.prepare_popup(dialog, owner.data(), true, false, true);
            const PayoutDialogClock clock = payout_dialog_clock();
            if (TradeSessionPayoutState* gate = options.payout_gate) {
                auto* check = new QTimer(dialog);
                QObject::connect(check, &QTimer::timeout, dialog, [gate, dialog, context = options.decision_context] {
                    if (dialog && !decision_still_current(*gate, context)) dialog->finish(false);
                });
                check->start(clock.lifecycle_check_ms);
            }
            TradeSessionPayoutState* gate = options.payout_gate;
            const auto context = options.decision_context;
            std::recursive_mutex* lock = options.driver_access_lock;
            watchers->payout_watcher = std::jthread([=](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    // Checked before each read, so the page is not read again for a decision the
                    // gate no longer owns. The dialog's own timer notices an ended decision too,
                    // even while the watcher is held up in a slow read.
                    if (gate != nullptr && context && !gate->owns(*context)) {
                        post_to_ui([dialog] {
                            if (dialog) dialog->finish(false);
                        });
                        return;
                    }
                    double payout = 0.0;
                    try {
                        payout = read_payout_holding(read, lock);
                    } catch (const std::exception&) {
                        // The dialog closes first without telling its answer, then the error is
                        // shown, and only then does the caller get false. Answering earlier would
                        // let the caller go on while the error was still being presented.
                        post_to_ui([dialog, owner, done] {
                            if (!dialog) return;
                            dialog->finish(false, false);
                            show_user_error(std::make_exception_ptr(VarnixRuntimeError(
                                                "Unable to locate percentage elements", false, "trade_configuration")),
                                            UserErrorOptions{owner.data(), "trade_configuration"});
                            done(false);
                        });
                        return;
                    }
                    // With a threshold of 0.92, readings of 0.85 and 0.91 lead to another pause
                    // and 0.92 ends the wait with true.
                    if (payout >= payout_threshold) {
                        post_to_ui([dialog, owner] {
                            // If the user cancelled before this posted call ran and the dialog is
                            // gone, no notice appears, since the caller has already been told
                            // false.
                            if (!dialog) return;
                            dialog->finish(true);
                            show_target_reached(owner.data());
                        });
                        return;
                    }
                    if (wait_stopped(stop, clock.wait_interval_seconds)) return;
                }
            });
        });
    } catch (...) {
        watchers->join();
        throw;
    }
    watchers->join();
    return reached;
}

// ---- "Changing Asset" ----

bool _confirm_asset_change(QWidget* root) {
    // With no window to ask over, the change counts as confirmed.
    if (root == nullptr) return true;
    QPointer<QWidget> owner(root);
    try {
        return run_dialog_on_ui<bool>([owner](std::function<void(bool)> done) {
            try {
                QWidget* dialog = new_dialog(owner.data(), "varnix_asset_change_dialog", "Changing Asset");
                auto* layout = new QVBoxLayout(dialog);
                layout->addWidget(wrapped_label(
                    "Switching to a different asset means Varnix will start gathering fresh market data.\n\n"
                    "This may delay the next trade, and the analysis may be less reliable at first while Varnix "
                    "builds enough data for the new asset.",
                    380, dialog));
                auto* row = new QHBoxLayout;
                auto* go = button("Continue", "asset_change_continue", dialog);
                auto* stop = button("Cancel", "asset_change_cancel", dialog);
                row->addWidget(go);
                row->addWidget(stop);
                layout->addLayout(row);
                bind_dialog_keys(dialog, go, stop);
                dialog->setFixedSize(430, 225);
                // The first answer wins; closing the window answers false.
                auto answered = std::make_shared<bool>(false);
                // The answer closure is made before the time-out is armed, so it holds this shared
                // slot, which is filled in further down. Until then the slot is empty and there is
                // nothing to cancel.
                auto cancel_timer = std::make_shared<std::function<void()>>();
                auto answer = [done, answered, cancel_timer](bool value) {
                    if (*answered) return;
                    *answered = true;
                    if (*cancel_timer) (*cancel_timer)();
                    done(value);
                };
                QPointer<QWidget> guard(dialog);
                // Answers first and closes second. The destruction that follows calls
                // answer(false) through the destroyed signal, and the answered flag turns that
                // into nothing.
                auto answer_and_close = [answer, guard](bool value) {
                    answer(value);
                    if (guard) guard->close();
                };
                // Continue and the time-out both answer true, so an unattended confirmation lets
                // the asset change go ahead; Cancel and closing the window answer false.
                QObject::connect(go, &QPushButton::clicked, dialog, [answer_and_close] { answer_and_close(true); });
                QObject::connect(stop, &QPushButton::clicked, dialog, [answer_and_close] { answer_and_close(false); });
                // Closed by its window button (or gone with the application): false.
                QObject::connect(dialog, &QObject::destroyed, [answer] { answer(false); });
                *cancel_timer = payout_dialog_clock().arm(PAYOUT_DIALOG_TIMEOUT_MS,
                                                          [answer_and_close] { answer_and_close(true); });
                popup_coordinator.prepare_popup(dialog, owner.data(), true, false, true);
            } catch (const std::exception& error) {
                // A dialog that could not be shown was not agreed to, so the failure is logged and
                // the asset change is declined rather than left waiting.
                window_log("DEBUG", std::string("Unable to show the asset-change confirmation: ") + error.what());
                done(false);
            }
        });
    } catch (const std::exception& error) {
        window_log("DEBUG", std::string("Unable to schedule the asset-change confirmation: ") + error.what());
        return false;
    }
}

// ---- Legacy ----

int _prompt_timeframe_unavailable_action(QWidget* root, const std::string& selected_period,
                                         const std::optional<std::string>& replacement_period) {
    // Returns the chosen option: 1 to switch pair, 2 for the next available time frame, 3 to stop
    // trading. There is no separate cancel value, because closing the window submits the selected
    // option.
    QPointer<QWidget> owner(root);
    return run_dialog_on_ui<int>([=](std::function<void(int)> done) {
        QWidget* dialog = new_dialog(owner.data(), "varnix_timeframe_unavailable", "Time Frame Unavailable");
        auto* layout = new QVBoxLayout(dialog);
        layout->addWidget(wrapped_label("The selected time frame '" + selected_period +
                                            "' is not currently available.\n\nChoose how Varnix should continue.",
                                        390, dialog));
        auto* choices = new QButtonGroup(dialog);
        const std::string second = replacement_period
                                       ? "Use the next available time frame (" + *replacement_period + ")"
                                       : std::string("Use the next available time frame");
        const std::string texts[] = {"Switch to another currency pair", second, "Stop Trading"};
        for (int option = 1; option <= 3; ++option) {
            auto* radio = new QRadioButton(QString::fromStdString(texts[option - 1]), dialog);
            radio->setObjectName(QString("timeframe_option_%1").arg(option));
            choices->addButton(radio, option);
            layout->addWidget(radio);
        }
        choices->button(2)->setEnabled(replacement_period.has_value());
        choices->button(2)->setChecked(true);
        auto* go = button("Continue", "timeframe_continue", dialog);
        layout->addWidget(go, 0, Qt::AlignCenter);
        auto answered = std::make_shared<bool>(false);
        // Shared by the Continue button and the window's close button. It returns true once an
        // answer has been given and false when the user declined the asset change, which tells
        // both callers to leave the dialog open.
        auto submit = [dialog, choices, done, answered, owner]() -> bool {
            const int option = choices->checkedId();
            // Switching asks first; declined, the dialog stays open.
            if (option == 1 && !_confirm_asset_change(owner.data())) return false;
            *answered = true;
            done(option);
            return true;
        };
        QObject::connect(go, &QPushButton::clicked, dialog, [dialog, submit] {
            if (submit()) dialog->close();
        });
        // Turns closing the window into a submit. Overriding eventFilter needs no signals or slots
        // of its own, so a local struct is enough. After Continue has answered, the flag lets the
        // close through without submitting twice.
        struct CloseSubmits : QObject {
            std::function<bool()> submit;
            std::shared_ptr<bool> answered;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::Close && !*answered && !submit()) {
                    event->ignore();
                    return true;
                }
                return false;
            }
        };
        auto* filter = new CloseSubmits;
        filter->submit = submit;
        filter->answered = answered;
        // The dialog owns the filter, so the filter and the closures it holds go when the dialog
        // does.
        filter->setParent(dialog);
        dialog->installEventFilter(filter);
        dialog->adjustSize();
        dialog->setFixedSize(420, std::max(220, dialog->sizeHint().height()));
        popup_coordinator.prepare_popup(dialog, owner.data(), true, false, true);
    });
}

// Runs on the calling thread until stopped, until a read fails, or until the payout reaches
// default_payout. Only the last sets update, so a caller can tell a returned payout from the other
// endings.
void monitor_percentage(const PayoutReader& read_payout, StopSignal& stop, StopSignal& update, double default_payout,
                        QWidget* window) {
    QPointer<QWidget> target(window);
    const PayoutDialogClock clock = payout_dialog_clock();
    while (!stop.is_set()) {
        double payout = 0.0;
        try {
            payout = read_payout();
        } catch (const std::exception&) {
            return;
        }
        if (payout >= default_payout) {
            // Set before the close is posted, so code that reacts to the window closing already
            // finds the signal raised.
            update.set();
            post_to_ui([target] {
                if (target) target->close();
            });
            return;
        }
        stop.wait(clock.watcher_interval_seconds ? clock.watcher_interval_seconds() : 3.0);
    }
}

PayoutDecisionDialogs payout_decision_dialogs(std::shared_ptr<BrowserSession> driver, QWidget* root,
                                              PercentageChoiceOptions prompt_options,
                                              std::recursive_mutex* driver_access_lock) {
    // The closures below outlive this call and may run after the window is gone, so they keep a
    // QPointer and not the raw root.
    QPointer<QWidget> owner(root);
    PayoutDecisionDialogs dialogs;
    dialogs.confirm_asset_change = [owner] { return _confirm_asset_change(owner.data()); };
    dialogs.prompt_percentage_change_choice = [driver, owner, prompt_options](
                                                  double threshold, TradeSessionPayoutState* gate,
                                                  const std::optional<PayoutDecisionContext>& context) {
        // A fresh copy for each question: the sampling and reader settings stay the same, while
        // the gate and the context belong to one decision.
        PercentageChoiceOptions options = prompt_options;
        options.payout_gate = gate;
        options.decision_context = context;
        return _prompt_percentage_change_choice(driver, owner.data(), threshold, options);
    };
    dialogs.check_percentage_until_target = [driver, owner, driver_access_lock](
                                                double threshold, TradeSessionPayoutState* gate,
                                                const std::optional<PayoutDecisionContext>& context) {
        // The null reader selects the page's own payout reader. The wait takes its lock from the
        // separate argument and the prompt from its options, so callers should pass the same lock
        // in both places, as trading_window_payout_dialogs does.
        return check_percentage_until_target(driver, owner.data(), threshold,
                                             WaitOptions{gate, context, driver_access_lock, nullptr});
    };
    dialogs.show_error = [owner](const std::string& title, const std::string& message) {
        MessageOptions options;
        options.error_type = "error";
        options.parent = owner.data();
        show_message(title, message, options);
    };
    return dialogs;
}

namespace {

// The payout dialog's market observer: the chart-quote monitor with the window's comparison
// recorder and the asset the session observes.
MarketObserver trading_window_market_observer(TradingGUI& gui) {
    return [&gui](BrowserSession* driver, StopSignal& stop, const std::function<void(const Json&)>& callback,
                  const MarketMonitorOptions& given) {
        // Starts from the given options, which keeps the driver lock and the sample supplier set
        // by the prompt, and adds the window's own parts. The expected asset is read once, when
        // the monitor starts, and is JSON null if the session observes none.
        MarketMonitorOptions monitor = given;
        monitor.expected_asset =
            gui.session_market_observation_asset ? Json(*gui.session_market_observation_asset) : Json(nullptr);
        monitor.comparison_callback = [&gui](const Json& record, const ComparisonContext& context) {
            record_price_source_comparison(observation_window(gui), record, comparison_values_of(context));
        };
        _monitor_market_data_until_stopped(driver, stop, callback, monitor);
    };
}

}  // namespace

PayoutDecisionDialogs trading_window_payout_dialogs(TradingGUI& gui) {
    // The closures keep a reference to the window object and some run on the monitor thread, so
    // gui must outlive the returned dialogs and any question still open.
    PercentageChoiceOptions options;
    options.market_sample_callback = [&gui](const Json& sample) {
        record_percentage_pause_market_sample(observation_window(gui), sample);
    };
    options.session_sample_supplier = [&gui] { return get_percentage_pause_session_sample(observation_window(gui)); };
    options.market_observer = trading_window_market_observer(gui);
    options.driver_access_lock = &gui.driver_access_lock;
    return payout_decision_dialogs(gui.driver_session(), trading_window_root(gui), std::move(options),
                                   &gui.driver_access_lock);
}

void bind_payout_decision_dialogs_onto_trading_gui() {
    static std::once_flag once;
    // Repeated or simultaneous calls register the operations once. Each operation builds its
    // result when invoked, so the dialogs use the driver session the window has at that moment.
    std::call_once(once, [] {
        TradingGUI::bind_operations({{"payout_decision_dialogs", [](TradingGUI& gui, GuiArgs&) -> std::any {
                                          return trading_window_payout_dialogs(gui);
                                      }},
                                     // The custom-time prompt asks it before its pair search.
                                     {"_confirm_asset_change", [](TradingGUI& gui, GuiArgs&) -> std::any {
                                          return _confirm_asset_change(trading_window_root(gui));
                                      }}});
    });
}

}  // namespace varnix
