// What the trading-window controller needs of its screen. The program's host is the Qt window of
// window/qt; tests give a host of their own that answers dialogs and runs posted calls.
//
// Threads: `on_ui_thread` and `post_to_ui` are safe from any thread; everything else is called on
// the UI thread only (the controller hands worker calls over first).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnix {

class WarningDialog;

// The window's buttons by the names the form gives them.
inline constexpr const char* START_TRADE_BUTTON = "start_trade_button";
inline constexpr const char* CALL_BUTTON = "call_button";
inline constexpr const char* PUT_BUTTON = "put_button";
inline constexpr const char* STOP_BUTTON = "stop_button";
inline constexpr const char* PAUSE_RESUME_BUTTON = "pause_resume_button";

// The answer of the exit question asked while an order is open.
enum class OpenOrderExitChoice { wait_for_order, exit_now, cancel };

// The coded notice of a journal that takes no writes.
inline constexpr const char* JOURNAL_WRITE_FAILED_TITLE = "Trade Records Not Saved (VNX-017)";
inline constexpr const char* JOURNAL_WRITE_FAILED_CODE = "VNX-017";
inline constexpr const char* JOURNAL_WRITE_FAILED_ACTION =
    "Varnix places no new order. The records not saved yet are kept and saved as soon as the folder takes "
    "writes again. Free space on that disk or make the folder writable, then press Stop to end the session.";

// The answer of the "Note" dialog: (OK pressed, "Keep choice as default" ticked).
using NoteAnswer = std::pair<bool, bool>;

class TradingWindowHost {
public:
    virtual ~TradingWindowHost() = default;

    // Event loop.
    virtual bool on_ui_thread() const = 0;
    // Runs `call` on the UI thread's event loop as an immediate callback.
    virtual void post_to_ui(std::function<void()> call) = 0;
    // Runs `call` once on the UI thread after `ms`; throws when the toolkit cannot arm it. A timer
    // still pending when the host goes never fires.
    virtual void arm_timer(int ms, std::function<void()> call) = 0;

    // Waits `seconds` on the UI thread while its events go on being handled; the default sleeps.
    virtual void wait_keeping_ui(double seconds, const std::function<void(double)>& sleep) { sleep(seconds); }

    // The window.
    virtual void set_on_top(bool on_top) = 0;
    // Sets what is given of the named button; false when no such button exists (not built or gone).
    virtual bool configure_button(std::string_view name, std::optional<bool> enabled,
                                  std::optional<std::string> caption) = 0;
    // Shows, raises and focuses the launcher again; false when no launcher is left to show.
    virtual bool show_launcher() = 0;
    // Destroys the window (after the current event).
    virtual void destroy_window() = 0;
    // Stops the UI event loop, which ends the run.
    virtual void quit_ui_loop() = 0;

    // Dialogs; each returns once it is closed unless said otherwise.
    // An OK/Cancel question owned by the window; true for OK (the same question already open: false).
    virtual bool ask_confirmation(std::string_view title, std::string_view message) = 0;
    // The exit question while an order is open: wait for its settlement, exit now, or stay (the
    // same question already open, or the box closed: stay).
    virtual OpenOrderExitChoice ask_exit_with_open_order(std::string_view title, std::string_view message) = 0;
    // The "Note" dialog; nothing when it was closed by its window button.
    virtual std::optional<NoteAnswer> ask_note(const std::string& message) = 0;
    // The coded over-balance notice (VNX-016).
    virtual void show_trade_capital_over_balance() = 0;
    // A coded error notice ("Error code:", "Likely cause:", "What to do:"); returns at once, the
    // notice stays until the user closes it.
    virtual void show_coded_notice(const std::string& title, const std::string& code, const std::string& likely_cause,
                                   const std::string& action) = 0;
    // The linked warning over the window, holding it or beside it; returns at once with a handle
    // that may close it later from any thread (the open one when the same warning is already shown).
    virtual std::shared_ptr<WarningDialog> show_linked_warning(const std::string& title, const std::string& message,
                                                               WarningHold hold) = 0;
    // A notice over the window that returns at once and stays until its OK, or until the handle
    // it returns closes it (from any thread).
    virtual std::shared_ptr<WarningDialog> show_notice(const std::string& title, const std::string& message) = 0;
    // No order is being pressed on the page now: a notice that opened while one was (the browser
    // may have taken the keyboard for the press) takes the focus now. The default does nothing.
    virtual void press_ended() {}
    // The pause popup; false (and the open one raised) when it is already open.
    virtual bool show_pause_popup(const std::string& message, const std::string& title) = 0;
    // A terminal status window; false (and the open one raised) when the same one is open. A
    // non-blocking window returns at once and stays until OK.
    virtual bool show_status_window(const std::string& title, const std::string& header, const std::string& body,
                                    const std::string& profit_text, bool blocking) = 0;
};

}  // namespace varnix
