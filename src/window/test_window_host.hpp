// A TradingWindowHost for tests without a display: its "UI thread" is the thread that made it,
// posted calls and timers run when the test pumps, and dialogs take the next answer the test gave
// (an unanswered question counts as closed by its window button). Test code only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recovery/recovery_window.hpp"
#include "window/trading_window_host.hpp"

namespace varnix::test {

// A linked warning the test can see closed.
class TestLinkedWarning final : public WarningDialog {
public:
    // Turns false once destroy() has run on either handle, because the host's linked_warnings and
    // notices lists share ownership of the same object with the code that asked for the dialog.
    bool exists() const override { return !destroyed; }
    void destroy() override { destroyed = true; }
    // Atomic, so one thread may destroy the warning while another asks exists(), without taking
    // the host's mutex.
    std::atomic<bool> destroyed{false};
    // show_linked_warning overwrites this with the hold it was asked for; show_notice leaves the
    // default in place.
    WarningHold hold = WarningHold::holds_window;
};

// The mutex guards the posted calls and the timers, so those two can be added from another thread.
// The public fields have no lock: a test sets and reads them on the thread that also runs the
// dialogs.
class TestWindowHost : public TradingWindowHost {
public:
    struct Button {
        bool enabled = true;
        std::string caption;
    };

    // Registers the names that configure_button will accept; a name not listed here makes it
    // return false.
    TestWindowHost() {
        for (const char* name : {START_TRADE_BUTTON, CALL_BUTTON, PUT_BUTTON, STOP_BUTTON, PAUSE_RESUME_BUTTON}) {
            buttons[name] = Button{};
        }
        buttons[PAUSE_RESUME_BUTTON].caption = "Pause";
    }

    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
    void post_to_ui(std::function<void()> call) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(call));
        }
        // Signalled after the lock is released, so a thread woken in wait_for_posted does not at
        // once block on the mutex.
        posted_signal_.notify_all();
    }
    void arm_timer(int ms, std::function<void()> call) override {
        // Throws before anything is stored, so a refused timer leaves no trace in armed_timers().
        if (fail_timers) throw std::runtime_error("timer refused");
        std::lock_guard lock(mutex_);
        // The delay is kept for armed_timers() to report; fire_timers() runs the call however long
        // it was meant to wait.
        timers_.emplace_back(ms, std::move(call));
    }

    // Runs the posted calls (UI thread); returns how many ran.
    int pump() {
        // Takes one call at a time and runs it with the mutex released, so a call may itself post.
        // What it posts joins the end of the queue and runs in this same pump: one call that posts
        // another gives a count of 2.
        int count = 0;
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return count;
                call = std::move(posted_.front());
                posted_.pop_front();
            }
            call();
            ++count;
        }
    }
    // Waits until a call is posted or the time limit passes, as an event loop sleeps between
    // events: true when a call waits to be pumped.
    bool wait_for_posted(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping as well as after each wake-up, so a call posted
        // before the wait began is not missed and a spurious wake-up does not end it. Nothing is
        // run here; the caller still has to pump.
        return posted_signal_.wait_for(lock, limit, [this] { return !posted_.empty(); });
    }
    // Pumps until `done` or the time limit (a generous one: the machine may be loaded).
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is asked before the clock, so one that already holds returns true without
        // pumping. The limit is looked at only between pumps, so a long posted call can run past
        // it.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Sleeps only when the queue was empty, which leaves time for another thread to post
            // or to make the condition true.
            if (pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Fires the timers armed so far, in order; returns how many fired.
    int fire_timers() {
        std::vector<std::pair<int, std::function<void()>>> due;
        {
            std::lock_guard lock(mutex_);
            // The list is emptied before any call runs, so a timer armed by one of these calls
            // waits for the next fire_timers(). With two armed and the first arming a third, this
            // returns 2 and armed_timers() then holds one.
            due.swap(timers_);
        }
        for (auto& [ms, call] : due) call();
        return static_cast<int>(due.size());
    }
    std::vector<int> armed_timers() const {
        std::lock_guard lock(mutex_);
        std::vector<int> out;
        for (const auto& [ms, call] : timers_) out.push_back(ms);
        return out;
    }

    void set_on_top(bool on) override { on_top = on; }
    bool configure_button(std::string_view name, std::optional<bool> enabled,
                          std::optional<std::string> caption) override {
        // Looked up with find, since indexing would add an unknown button instead of refusing it.
        // An absent enabled or caption leaves that property as it was.
        const auto found = buttons.find(std::string(name));
        if (found == buttons.end()) return false;
        if (enabled) found->second.enabled = *enabled;
        if (caption) found->second.caption = *caption;
        return true;
    }
    bool show_launcher() override {
        calls.push_back("show_launcher");
        return launcher_left;
    }
    void destroy_window() override { calls.push_back("destroy"); }
    void quit_ui_loop() override { calls.push_back("quit"); }

    bool ask_confirmation(std::string_view title, std::string_view message) override {
        calls.push_back("ask " + std::string(title) + " / " + std::string(message));
        // The hook runs before the answer queue is read, so it can change the window's state or
        // even supply the answer while the question is open. It is called through a copy, so it
        // may clear itself.
        if (auto hook = during_confirmation) hook();
        if (confirmation_answers.empty()) return false;
        const bool answer = confirmation_answers.front();
        confirmation_answers.pop_front();
        return answer;
    }
    OpenOrderExitChoice ask_exit_with_open_order(std::string_view title, std::string_view message) override {
        calls.push_back("ask open order " + std::string(title) + " / " + std::string(message));
        if (auto hook = during_confirmation) hook();
        // With no answer queued the exit is cancelled, the counterpart of the false that
        // ask_confirmation gives.
        if (open_order_exit_answers.empty()) return OpenOrderExitChoice::cancel;
        const auto answer = open_order_exit_answers.front();
        open_order_exit_answers.pop_front();
        return answer;
    }
    std::optional<NoteAnswer> ask_note(const std::string& message) override {
        calls.push_back("note " + message);
        // An empty queue and a queued nullopt give the caller the same result; the queued one lets
        // a test place it between real answers.
        if (note_answers.empty()) return std::nullopt;
        const auto answer = note_answers.front();
        note_answers.pop_front();
        return answer;
    }
    void show_trade_capital_over_balance() override { calls.push_back("VNX-016"); }
    void show_coded_notice(const std::string&, const std::string& code, const std::string& likely_cause,
                           const std::string&) override {
        calls.push_back(code + " " + likely_cause);
    }
    std::shared_ptr<WarningDialog> show_linked_warning(const std::string& title, const std::string& message,
                                                       WarningHold hold) override {
        calls.push_back("warning " + title + " / " + message);
        auto shown = std::make_shared<TestLinkedWarning>();
        shown->hold = hold;
        linked_warnings.push_back(shown);
        return shown;
    }
    std::shared_ptr<WarningDialog> show_notice(const std::string& title, const std::string& message) override {
        calls.push_back("notice " + title + " / " + message);
        auto shown = std::make_shared<TestLinkedWarning>();
        notices.push_back(shown);
        return shown;
    }
    bool show_pause_popup(const std::string& message, const std::string& title) override {
        if (title != "Trading Paused") calls.push_back("titled " + title);
        // The message alone identifies an open popup, not its title. Asking for the same one again
        // from inside the hook finds the key present, logs a raise and returns false.
        if (!open_popups.insert("pause " + message).second) {
            calls.push_back("raise pause " + message);
            return false;
        }
        calls.push_back("pause " + message);
        // A copy: the hook may clear itself.
        if (auto hook = while_pause_popup_open) hook();
        open_popups.erase("pause " + message);
        return true;
    }
    bool show_status_window(const std::string& title, const std::string& header, const std::string& body,
                            const std::string& profit_text, bool blocking) override {
        // All the texts form the key, so a different profit text counts as another window, while
        // the blocking flag does not.
        const std::string key = "status " + title + " / " + header + " / " + body + " / " + profit_text;
        if (!open_popups.insert(key).second) {
            calls.push_back("raise " + key);
            return false;
        }
        calls.push_back(key + (blocking ? "" : " (non-blocking)"));
        if (auto hook = while_status_window_open) hook();
        // A non-blocking window stays in open_popups only when the test asks for it, so that a
        // later identical request is seen as a raise. The test then has to erase the key itself to
        // have it shown anew.
        if (blocking || !keep_non_blocking_open) open_popups.erase(key);
        return true;
    }

    bool on_top = true;
    bool launcher_left = true;
    bool fail_timers = false;
    bool keep_non_blocking_open = false;
    std::map<std::string, Button> buttons;
    std::deque<bool> confirmation_answers;
    std::deque<OpenOrderExitChoice> open_order_exit_answers;
    std::deque<std::optional<NoteAnswer>> note_answers;
    // One log for dialogs and window actions in the order they happened, so a test can check
    // sequence as well as content.
    std::vector<std::string> calls;
    std::set<std::string> open_popups;
    std::vector<std::shared_ptr<TestLinkedWarning>> linked_warnings;
    // The notices shown, in order, each closed once its handle was.
    std::vector<std::shared_ptr<TestLinkedWarning>> notices;
    std::function<void()> during_confirmation;
    std::function<void()> while_pause_popup_open;
    std::function<void()> while_status_window_open;

private:
    // Taken at construction, so the host must be made on the thread that is to count as the UI
    // thread.
    std::thread::id ui_thread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::condition_variable posted_signal_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::pair<int, std::function<void()>>> timers_;
};

}  // namespace varnix::test
