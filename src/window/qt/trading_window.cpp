/*
 * Ties a trading controller to its Qt window. create_trading_gui makes a host object as a child of
 * the window, builds the controller against that host and then hands it over, so the host shares
 * ownership while the controller calls back through it for timers, button changes, dialogs and
 * work posted to the UI thread. The window's close box travels the other way: an event filter
 * holds the close back and passes it to the controller's own handler. The host is also stored in a
 * property of the window, and the lookup functions at the end find the controller through it.
 */
#include "window/qt/trading_window.hpp"

#include <atomic>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/build_metadata.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "foundation/ui/window_utils.hpp"
#include "trading/session/cycle_journal.hpp"
#include "trading/session/money_window.hpp"
#include "trading/session/outcome_application.hpp"
#include "window/session_lifecycle.hpp"
#include "recovery/recovery_window.hpp"
#include "window/gui_status_controls.hpp"
#include "window/qt/payout_dialogs.hpp"
#include "window/qt/session_popups.hpp"
#include "window/qt/settings_window.hpp"
#include "window/qt/trading_form.hpp"
#include "window/trade_time_controls.hpp"

namespace varnix {

namespace {

// Written by create_trading_gui and read by host_of; a window without this property counts as
// having no controller.
constexpr const char* HOST_PROPERTY = "_varnix_trading_gui";
// The open-order close question's buttons with their keys (Alt+W, Alt+N).
constexpr const char* OPEN_ORDER_WAIT_BUTTON_KEYED = "&Wait for the Order";
constexpr const char* OPEN_ORDER_EXIT_NOW_BUTTON_KEYED = "Close &Now";

// A shown linked warning; closing it from a worker goes through the UI thread's event loop.
class QtLinkedWarning final : public WarningDialog {
public:
    // With a null dialog the flag starts as true, so the handle reports that nothing exists and
    // destroy() returns at once.
    explicit QtLinkedWarning(QWidget* dialog) : dialog_(dialog), gone_(std::make_shared<std::atomic<bool>>(!dialog)) {
        // The connection captures its own share of the flag and not this object, because the
        // handle may be dropped while the dialog is still open.
        if (dialog) QObject::connect(dialog, &QObject::destroyed, [gone = gone_] { *gone = true; });
    }
    // Reads the atomic flag and not dialog_, since a QPointer gives no synchronisation against the
    // UI thread deleting the widget.
    bool exists() const override { return !gone_->load(); }
    void destroy() override {
        if (!exists()) return;
        // The pointer is tested again when the queued call runs, as the user may have closed the
        // dialog in between. The close happens on a later turn of the event loop, so exists() can
        // still be true just after destroy() returns.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [dialog = dialog_] { if (dialog) dialog->close(); }, Qt::QueuedConnection);
    }

private:
    QPointer<QWidget> dialog_;
    std::shared_ptr<std::atomic<bool>> gone_;
};

// Lives as a child of the trading window and owns its controller; watches the window's close box.
class QtTradingWindowHost : public QObject, public TradingWindowHost {
public:
    // Root as the QObject parent means that deleting the window deletes this host. Both windows
    // are held as QPointer because either can go first, after which the pointer reads null.
    QtTradingWindowHost(QWidget* root, QWidget* launcher_root) : QObject(root), root_(root), launcher_(launcher_root) {
        root->installEventFilter(this);
    }
    ~QtTradingWindowHost() override {
        // Workers waiting for this window give up; the browser is not closed here (the close or
        // the exit handler does that).
        if (gui_) {
            gui_->running = false;
        }
    }

    // Separate from the constructor because the controller needs a finished host to be built.
    // Until this call gui_ is null, which is why the other members test it.
    void adopt(std::shared_ptr<TradingGUI> gui) { gui_ = std::move(gui); }
    TradingGUI* gui() const { return gui_.get(); }
    QWidget* root() const { return root_.data(); }
    // One queue serves all the dialogs that take answers, front first, whichever of them asks; a
    // test must queue its answers in the order in which the dialogs will come.
    std::deque<std::string> next_answers;

    // thread() is the thread the host was created on, so create_trading_gui has to run on the UI
    // thread for this to hold.
    bool on_ui_thread() const override { return QThread::currentThread() == thread(); }
    // Queued even when the caller is already on the UI thread, so the call never runs nested
    // inside its caller. With the host as context, calls still pending when it is destroyed are
    // dropped.
    void post_to_ui(std::function<void()> call) override {
        QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
    }
    void arm_timer(int ms, std::function<void()> call) override { QTimer::singleShot(ms, this, std::move(call)); }
    // Waits in a nested event loop, so clicks, timers and posted calls run before this returns and
    // may change the controller's state. The time is cut to whole milliseconds: 0.25 seconds
    // becomes 250. The callback parameter is not used.
    void wait_keeping_ui(double seconds, const std::function<void(double)>&) override {
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
    }

    void set_on_top(bool on_top) override {
        QWidget* root = root_.data();
        if (root == nullptr || root->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on_top) return;
        // A flag change made through the widget itself would hide the window and show it again, so
        // the change goes through this helper.
        set_window_stays_on_top(root, on_top);
        // A session's result shown meanwhile stays above the window that came back on top.
        if (on_top) raise_status_windows();
    }
    // An empty optional leaves that property of the button as it is. The result is false when the
    // window is gone or has no button of that name.
    bool configure_button(std::string_view name, std::optional<bool> enabled,
                          std::optional<std::string> caption) override {
        QWidget* root = root_.data();
        if (root == nullptr) return false;
        // The length is passed along because a string_view need not end in a null character.
        auto* button = root->findChild<QPushButton*>(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
        if (button == nullptr) return false;
        if (enabled) button->setEnabled(*enabled);
        if (caption) button->setText(QString::fromStdString(*caption));
        return true;
    }
    bool show_launcher() override {
        QWidget* launcher = launcher_.data();
        if (launcher == nullptr) return false;
        launcher->showNormal();
        launcher->raise();
        launcher->activateWindow();
        return true;
    }
    void destroy_window() override {
        if (QWidget* root = root_.data()) {
            // Hidden at once but deleted later, since the caller may be running inside a handler
            // of this window or of the host that dies with it. Until the deferred delete runs,
            // root_ is still set.
            root->hide();
            root->deleteLater();
        }
    }
    void quit_ui_loop() override { QCoreApplication::quit(); }

    bool ask_confirmation(std::string_view title, std::string_view message) override {
        // Only the start is compared, so "ok_keep" confirms as well as "ok"; other answers, such
        // as "close", count as no.
        if (auto answer = take_answer()) return answer->starts_with("ok");
        return ask_native_confirmation(root_.data(), std::string(title), std::string(message));
    }
    OpenOrderExitChoice ask_exit_with_open_order(std::string_view title, std::string_view message) override {
        if (auto answer = take_answer()) {
            // "wait" chooses waiting and "ok" or "exit" closes now. Everything else falls to
            // cancel, so an unexpected answer leaves the window open.
            if (answer->starts_with("wait")) return OpenOrderExitChoice::wait_for_order;
            return answer->starts_with("ok") || answer->starts_with("exit") ? OpenOrderExitChoice::exit_now
                                                                             : OpenOrderExitChoice::cancel;
        }
        // The result is a position in this list: 0 waits for the order, 1 closes now, and other
        // values, such as 2 for the Cancel button, cancel. Reordering the buttons means changing
        // the tests below too.
        const int pressed = ask_native_choice(root_.data(), std::string(title), std::string(message),
                                              {OPEN_ORDER_WAIT_BUTTON_KEYED, OPEN_ORDER_EXIT_NOW_BUTTON_KEYED, "Cancel"}, 0, 2);
        if (pressed == 0) return OpenOrderExitChoice::wait_for_order;
        return pressed == 1 ? OpenOrderExitChoice::exit_now : OpenOrderExitChoice::cancel;
    }
    // No value means the note was closed without an answer, which differs from Cancel. A queued
    // "cancel_keep" gives false for the answer and true for the keep tick; "ok" gives true and
    // false.
    std::optional<NoteAnswer> ask_note(const std::string& message) override {
        if (auto answer = take_answer()) {
            if (*answer == "close") return std::nullopt;
            return NoteAnswer{answer->starts_with("ok"), answer->ends_with("_keep")};
        }
        return CustomDialog::ask(root_.data(), message);
    }
    void show_trade_capital_over_balance() override {
        // There is nothing to decide here, so a queued answer of any text is used up merely to
        // keep the dialog from showing.
        if (take_answer()) return;
        popup_trade_capital_over_balance(root_.data());
    }
    void show_coded_notice(const std::string& title, const std::string& code, const std::string& likely_cause,
                           const std::string& action) override {
        if (take_answer()) return;
        // Its own turn of the event loop: the caller goes on while the notice is open.
        QPointer<QWidget> owner = root_.data();
        // The texts are captured by copy because the caller's strings may be gone when this runs.
        // The window as context cancels the notice if the window is destroyed first.
        QTimer::singleShot(0, root_.data(), [owner, title, code, likely_cause, action] {
            MessageOptions options;
            options.error_type = "error";
            options.parent = owner.data();
            options.console_log = title + ": " + likely_cause;
            show_message(title, _format_coded_message(code, likely_cause, action), options);
        });
    }
    std::shared_ptr<WarningDialog> show_linked_warning(const std::string& title, const std::string& message,
                                                       WarningHold hold) override {
        QWidget* shown = show_warning_with_link(root_.data(), title, message, hold);
        // Accepts null, so a warning that was not shown still yields a valid handle, one whose
        // exists() is false.
        focus_after_press(shown);
        return std::make_shared<QtLinkedWarning>(shown);
    }
    std::shared_ptr<WarningDialog> show_notice(const std::string& title, const std::string& message) override {
        auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
                                    QString::fromStdString(message), QMessageBox::Ok, root_.data());
        box->setObjectName("varnix_notice");
        // Closing must delete the box: its destroyed signal is what turns the returned handle's
        // exists() to false.
        box->setAttribute(Qt::WA_DeleteOnClose);
        // A modal box would block the trading window, and Stop and Pause have to stay within reach
        // while the notice is open.
        box->setModal(false);
        box->setDefaultButton(QMessageBox::Ok);
        apply_dark_dialog_style(box);
        box->show();
        // In front with the keyboard's focus (once the window is mapped), so Return closes it.
        popup_coordinator.focus(box);
        focus_after_press(box);
        return std::make_shared<QtLinkedWarning>(box);
    }
    void press_ended() override {
        // Taken out of the member before the loop, so a notice registered while focus is being
        // given waits for the next press and does not alter the list being walked. Notices closed
        // meanwhile are null or hidden and are skipped.
        auto pending = std::move(focus_after_press_);
        focus_after_press_.clear();
        for (const auto& notice : pending)
            if (notice && notice->isVisible()) popup_coordinator.focus(notice);
    }
    bool show_pause_popup(const std::string& message, const std::string& title) override {
        return run_pause_popup(root_.data(), message, title);
    }
    bool show_status_window(const std::string& title, const std::string& header, const std::string& body,
                            const std::string& profit_text, bool blocking) override {
        return run_status_window(title, header, body, profit_text, blocking);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == root_.data() && event->type() == QEvent::Close) {
            // Ignoring the event and returning true below keep the window open; it goes away only
            // when destroy_window is called, so a cancelled close leaves it untouched.
            event->ignore();
            // After the close event: the close may destroy the window.
            QTimer::singleShot(0, this, [this] {
                if (gui_ && gui_->close_request_handler) {
                    // Called through a copy, because the handler may lead to the controller, and
                    // the stored function with it, being released while it runs.
                    auto handler = gui_->close_request_handler;
                    handler();
                }
            });
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // A notice opened while an order is being pressed takes the focus again once the press is done.
    void focus_after_press(QWidget* notice) {
        // Outside a press nothing is recorded, as the focus given on opening is enough;
        // press_ended() empties the list.
        if (notice != nullptr && gui_ && gui_->orders_in_flight.pressing()) focus_after_press_.emplace_back(notice);
    }
    // No value tells the caller to show the real dialog.
    std::optional<std::string> take_answer() {
        if (next_answers.empty()) return std::nullopt;
        auto answer = next_answers.front();
        next_answers.pop_front();
        return answer;
    }

    QPointer<QWidget> root_;
    QPointer<QWidget> launcher_;
    // Shared with workers: a controller can outlive the host, with running set to false by the
    // host's destructor.
    std::shared_ptr<TradingGUI> gui_;
    std::vector<QPointer<QWidget>> focus_after_press_;
};

QtTradingWindowHost* host_of(QWidget* root) {
    if (root == nullptr) return nullptr;
    // An unset property converts to a null QObject pointer, and the cast then gives null as well.
    return dynamic_cast<QtTradingWindowHost*>(root->property(HOST_PROPERTY).value<QObject*>());
}

QPushButton* add_button(QWidget* parent, QBoxLayout* layout, const char* name, const char* text) {
    auto* button = new QPushButton(text, parent);
    // This object name is the key by which configure_button finds the button later.
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    layout->addWidget(button);
    return button;
}

// The window's session buttons until the trading form is built around them.
// The session units' collaborators in the running program, set once before the first window.
void configure_session_units() {
    static std::once_flag once;
    // Runs for the first window only and serves the later ones too, so the callbacks take the
    // controller as an argument and capture no window.
    std::call_once(once, [] {
        configure_cycle_journal_dependencies(default_cycle_journal_dependencies());
        auto d = default_lifecycle_dependencies();
        d.show_user_error = [](std::exception_ptr error, TradingGUI& gui, const std::string& phase,
                               const std::optional<std::string>& session_id) {
            UserErrorOptions options;
            options.parent = trading_form_root(gui);
            options.phase = phase;
            options.session_id = session_id;
            show_user_error(error, options);
        };
        // Read once when the window unit loads, as the running code does not change under it.
        const auto code_sha = get_runtime_code_sha();
        d.runtime_code_sha = [code_sha] { return code_sha; };
        d.start_session_market_observation = [](TradingGUI& gui) {
            // The operation is looked up by name at each call, so one that was never bound makes
            // this a silent no-op.
            if (has_gui_method("start_session_market_observation")) gui_method(gui, "start_session_market_observation");
        };
        d.stop_session_market_observation = [](TradingGUI& gui, const std::string& reason) {
            if (has_gui_method("stop_session_market_observation")) {
                gui_method(gui, "stop_session_market_observation", reason);
            }
        };
        d.get_starting_trade_capital = [](TradingGUI& gui) {
            // Only the two capital fields are carried over; the rest of the MoneyWindow keeps its
            // defaults.
            MoneyWindow money;
            money.starting_trade_capital = gui.starting_trade_capital;
            money.trade_capital = gui.trade_capital;
            return get_starting_trade_capital(money);
        };
        d.get_market_stability_history = [](TradingGUI& gui) -> nlohmann::ordered_json {
            if (!has_gui_method("get_market_stability_history")) return nlohmann::ordered_json::array();
            // A bound method has to return exactly this JSON type, otherwise any_cast throws. With
            // none bound, the result is an empty array.
            return std::any_cast<nlohmann::ordered_json>(gui_method(gui, "get_market_stability_history"));
        };
        configure_lifecycle_dependencies(std::move(d));
    });
}

void build_session_buttons(QWidget* root, TradingGUI& gui) {
    // Root must already carry a QVBoxLayout, which create_trading_gui installs beforehand; for
    // another layout, or none, the cast gives null.
    auto* layout = qobject_cast<QVBoxLayout*>(root->layout());
    auto* actions = new QHBoxLayout;
    auto* start = add_button(root, actions, START_TRADE_BUTTON, "Start");
    auto* call = add_button(root, actions, CALL_BUTTON, "Call");
    auto* put = add_button(root, actions, PUT_BUTTON, "Put");
    layout->addLayout(actions);
    auto* controls = new QHBoxLayout;
    auto* stop = add_button(root, controls, STOP_BUTTON, "Stop");
    auto* pause = add_button(root, controls, PAUSE_RESUME_BUTTON, "Pause");
    layout->addLayout(controls);
    // No session runs yet, so there is nothing to stop or pause; configure_button enables these
    // once the status changes.
    stop->setEnabled(false);
    pause->setEnabled(false);
    // Keeps only the pointer to the name, so pass string literals. The check happens at the click,
    // which lets an operation be bound after the buttons are built.
    const auto run_if_bound = [&gui](const char* operation) {
        return [&gui, operation] {
            if (has_gui_method(operation)) gui_method(gui, operation);
        };
    };
    QObject::connect(start, &QPushButton::clicked, root, run_if_bound("start_trading"));
    QObject::connect(call, &QPushButton::clicked, root, run_if_bound("start_call"));
    QObject::connect(put, &QPushButton::clicked, root, run_if_bound("start_put"));
    QObject::connect(stop, &QPushButton::clicked, root, [&gui] { press_stop(gui); });
    QObject::connect(pause, &QPushButton::clicked, root, [&gui] { toggle_pause_resume(gui); });
}

}  // namespace

TradingGUI& create_trading_gui(QWidget* root, std::shared_ptr<BrowserSession> driver, const std::string& bot_plan,
                               QWidget* launcher_root) {
    // Not deleted by hand: root owns it as a child object.
    auto* host = new QtTradingWindowHost(root, launcher_root);
    host->setObjectName("varnix_trading_host");
    bind_trading_form_operations();
    bind_settings_window_operations();
    bind_payout_decision_dialogs_onto_trading_gui();
    configure_session_units();
    auto gui = std::make_shared<TradingGUI>(*host, std::move(driver), bot_plan);
    host->adopt(gui);
    // Stored as a QObject pointer because host_of reads exactly that type back from the variant.
    root->setProperty(HOST_PROPERTY, QVariant::fromValue(static_cast<QObject*>(host)));
    gui->report_ui_error = [root = QPointer<QWidget>(root)](std::exception_ptr error) {
        UserErrorOptions options;
        options.phase = "shutdown";
        show_user_error(error, options);
    };

    // When the trading form already fills this window, the plain layout below is skipped. The raw
    // controller pointer in the timer cannot dangle, as the timer is dropped with the host, which
    // holds a share of the controller.
    if (trading_form_root(*gui) == root) {
        // The Trade Time options from the page once the window has settled.
        host->arm_timer(250, [raw = gui.get()] { refresh_time_period_options_on_open(*raw); });
        return *gui;
    }
    root->setObjectName("varnix_trading_window");
    root->setWindowTitle(QString::fromStdString("Varnix - " + bot_plan));
    // Scoped to the window itself: its dialogs are its children and keep their own colours.
    root->setStyleSheet("QWidget#varnix_trading_window { background-color: #272A37; }");
    // Constructed with root, the layout installs itself on the window, which build_session_buttons
    // relies on.
    auto* layout = new QVBoxLayout(root);
    auto* title = new QLabel(QString::fromStdString("Varnix " + bot_plan), root);
    title->setObjectName("trading_plan_label");
    title->setStyleSheet("color: white; font-size: 16pt;");
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    build_session_buttons(root, *gui);
    const auto [width, height] = gui->_expanded_window_size;
    root->resize(width, height);
    return *gui;
}

TradingGUI* trading_gui_of(QWidget* root) {
    auto* host = host_of(root);
    return host == nullptr ? nullptr : host->gui();
}

QWidget* trading_window_root(TradingGUI& gui) {
    auto* host = dynamic_cast<QtTradingWindowHost*>(&gui.host());
    return host == nullptr ? nullptr : host->root();
}

// Added behind answers still waiting, not in place of them. For a window without a host the
// answers are dropped without notice.
void queue_next_answers(QWidget* root, std::deque<std::string> answers) {
    if (auto* host = host_of(root)) {
        for (auto& answer : answers) host->next_answers.push_back(std::move(answer));
    }
}

}  // namespace varnix
