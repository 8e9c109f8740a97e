/*
 * Starts a browser on a free profile, opens the first page and later quits the browser, with a
 * shared list recording what was started. A launch goes from options to process to list entry to
 * navigation, and failures on the way are turned into the program's own error family with the
 * cause attached. A close and the sweep may run on different threads, so each claims a list entry
 * under the lock before quitting the browser and removes the entry afterwards. Log lines go
 * through a replaceable sink guarded by a separate lock.
 */
#include "browser/browserlife/browserlife.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "browser/browserlife/browserlife_internal.hpp"
#include "browser/cdp/errors.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/developer_configuration.hpp"
#include "foundation/target_site.hpp"
#include "platform/browser_executable.hpp"

namespace varnix {

namespace {

constexpr const char* STATE_LAUNCH = "browser_launch";
constexpr const char* STATE_NAVIGATION = "initial_navigation";
constexpr const char* PROFILES_FOLDER = "BrowserProfiles";
constexpr const char* PROFILE_NAME = "Varnix";
// Bounds the profile search: Varnix, then Varnix-2 up to Varnix-16, before a launch is refused.
constexpr int MAX_PROFILES = 16;

std::string layer() { return cdp::LAYER_NAME; }

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
BrowserlifeLogSink& sink() {
    static BrowserlifeLogSink s;
    return s;
}

void log_line(std::string_view level, const std::string& line) {
    // The lock stays held while the sink runs, so lines arrive one at a time. A sink must not log
    // here or replace itself, because std::mutex is not recursive.
    std::lock_guard lock(sink_mutex());
    if (sink()) {
        sink()(level, line);
    } else if (level == "warning" || level == "error") {
        // A string_view need not end in a null character, so its length is passed through %.*s.
        std::fprintf(stderr, "browserlife %.*s: %s\n", static_cast<int>(level.size()), level.data(),
                     line.c_str());
    }
}

// Connection, operating-system (input/output) failures: the session could not be had at all.
bool is_session_failure(const std::exception_ptr& failure) {
    // An exception_ptr reveals its type only by being thrown again, hence the rethrow into typed
    // handlers.
    try {
        std::rethrow_exception(failure);
    } catch (const cdp::ConnectError&) {
        return true;
    } catch (const cdp::PageDisconnectedError&) {
        return true;
    } catch (const std::system_error&) {
        return true;  // includes std::filesystem::filesystem_error
    } catch (...) {
        return false;
    }
}

bool is_layer_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const cdp::Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

void sleep_seconds(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The browsers started here and not yet closed. An entry held by `ending` is being quit by a close
// or by the sweep; the other one leaves it alone.
struct StartedBrowser {
    // Weak, so the list never keeps a browser alive: dropping the last outside handle still ends
    // it.
    std::weak_ptr<BrowserSession> session;
    // A key for comparison only. It may outlive the object, so it counts only while session has
    // not expired.
    const BrowserSession* address;
    // Copied at the start, so a pid lookup needs no access to the session object.
    long pid;
    bool ending = false;
};

struct StartedBrowsers {
    std::mutex mutex;
    std::vector<StartedBrowser> list;
};

// Never destroyed: a worker may still close a browser while the process ends.
StartedBrowsers& started() {
    static auto* browsers = new StartedBrowsers;
    return *browsers;
}

void remember_started(const std::shared_ptr<BrowserSession>& browser) {
    auto& all = started();
    std::lock_guard lock(all.mutex);
    // Clears out browsers that were dropped without a close, which nothing else would have removed
    // from the list by then.
    std::erase_if(all.list, [](const StartedBrowser& b) { return b.session.expired(); });
    all.list.push_back({browser, browser.get(), browser->process_id()});
}

// Claims `browser` for a close: false when the sweep is ending it already.
bool claim_for_close(const BrowserSession* browser) {
    auto& all = started();
    std::lock_guard lock(all.mutex);
    for (auto& b : all.list) {
        // The expiry check matters because a new object can be placed at the address of a
        // destroyed one.
        if (b.address == browser && !b.session.expired()) {
            // Another close or the sweep has claimed this entry, and a second quit must not run
            // beside the first.
            if (b.ending) return false;
            b.ending = true;
            return true;
        }
    }
    return true;  // not one of ours (or long gone): the caller's to quit
}

void forget_started(const BrowserSession* browser) {
    auto& all = started();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.list, [browser](const StartedBrowser& b) { return b.address == browser || b.session.expired(); });
}

// Turns a failed quit into a debug line. Without that, one failure would leave
// close_browser_session by exception, or stop the sweep before it reached the remaining browsers.
void quit_browser(BrowserSession& browser, std::chrono::milliseconds grace) {
    try {
        browser.quit(grace);
    } catch (const std::exception& e) {
        log_line("debug", "Unable to quit the " + layer() + " browser during cleanup: " + e.what());
    }
}

}  // namespace

void set_browserlife_log_sink(BrowserlifeLogSink s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

std::uint16_t _available_local_debugging_port() { return cdp::free_local_port(); }

std::filesystem::path _browser_profile_dir() {
    const std::filesystem::path base = data_dir({PROFILES_FOLDER});
    for (int i = 1; i <= MAX_PROFILES; ++i) {
        // The first folder has no number: i = 1 gives Varnix, i = 2 gives Varnix-2.
        const std::string name = i == 1 ? std::string(PROFILE_NAME) : std::string(PROFILE_NAME) + "-" + std::to_string(i);
        const auto dir = base / name;
        // A profile a running browser holds would make the new browser hand over to it and exit.
        if (!browser_profile_in_use(dir)) return dir;
    }
    throw cdp::ConnectError(layer() + ": every Varnix browser profile is in use");
}

cdp::LaunchOptions _tolka_options() {
    cdp::LaunchOptions options;
    const auto executable = find_browser_executable();
    if (!executable) throw cdp::ConnectError(layer() + ": no Chromium-family browser was found");
    options.executable = *executable;
    options.user_data_dir = _browser_profile_dir();
    // No debugging port at all: the browser is driven over its pipe, which no other local program
    // can reach.
    options.arguments = platform_browser_switches();
    options.arguments.emplace_back("--start-maximized");
    return options;
}

std::exception_ptr _launch_error(std::exception_ptr failure) {
    // Asked before is_layer_failure, so a lost or refused connection is reported as a session
    // error whatever the second test would say about it.
    if (is_session_failure(failure)) {
        return std::make_exception_ptr(with_cause(
            BrowserSessionError("Unable to launch Varnix's " + layer() + " browser session.", STATE_LAUNCH), failure));
    }
    if (is_layer_failure(failure)) {
        return std::make_exception_ptr(with_cause(
            BrowserAutomationError("Unable to prepare Varnix's " + layer() + " browser automation session.", STATE_LAUNCH),
            failure));
    }
    return std::make_exception_ptr(with_cause(
        BrowserAutomationError("Unable to prepare Varnix's " + layer() + " browser session.", STATE_LAUNCH), failure));
}

std::unique_ptr<BrowserSession> _launch_page(const cdp::LaunchOptions& options) {
    try {
        return cdp::launch_browser(options);
    } catch (const VarnixtartupError&) {
        throw;
    } catch (const cdp::Error&) {
        std::rethrow_exception(_launch_error(std::current_exception()));
    } catch (const std::runtime_error&) {
        std::rethrow_exception(_launch_error(std::current_exception()));
    }
}

std::unique_ptr<BrowserSession> _launch_page() {
    // Declared outside the try so that it survives into the launch. The overload called at the end
    // does its own error mapping, so its failures are not wrapped twice.
    cdp::LaunchOptions options;
    try {
        options = _tolka_options();
    } catch (const VarnixtartupError&) {
        throw;
    } catch (const cdp::Error&) {
        std::rethrow_exception(_launch_error(std::current_exception()));
    } catch (const std::runtime_error&) {
        std::rethrow_exception(_launch_error(std::current_exception()));
    }
    return _launch_page(options);
}

std::exception_ptr _initial_navigation_error(std::exception_ptr failure) {
    if (is_session_failure(failure)) {
        return std::make_exception_ptr(with_cause(
            BrowserSessionError("Unable to open the initial configured Varnix page; the browser session is unavailable.",
                                STATE_NAVIGATION),
            failure));
    }
    // Unlike _launch_error, this makes no difference between protocol failures and others:
    // whatever is not a session failure gets the same automation error.
    return std::make_exception_ptr(
        with_cause(BrowserAutomationError("Unable to open the initial configured Varnix page.", STATE_NAVIGATION), failure));
}

void _navigate_to_initial_target(BrowserSession& browser, const std::string& url, double settle_seconds) {
    bool opened = false;
    try {
        // Two kinds of failure come out of get: an exception, which is mapped below, and false,
        // which is reported as a timeout.
        opened = browser.current_tab().get(url);
    } catch (const BrowserAutomationError&) {
        throw;
    } catch (const BrowserSessionError&) {
        throw;
    } catch (const VarnixtartupError&) {
        throw;  // other family members pass too; the launch wraps them
    } catch (const cdp::Error&) {
        std::rethrow_exception(_initial_navigation_error(std::current_exception()));
    } catch (const std::runtime_error&) {
        std::rethrow_exception(_initial_navigation_error(std::current_exception()));
    }
    if (!opened) {
        throw BrowserTimeoutError("Timed out trying to open the initial configured Varnix page.", STATE_NAVIGATION);
    }
    // The page's client-side interface builds itself after the load event.
    sleep_seconds(settle_seconds);
}

std::shared_ptr<BrowserSession> launch_browser_session_at(const std::string& url, double settle_seconds) {
    try {
        std::shared_ptr<BrowserSession> browser = _launch_page();
        // Registered before the first page load, so that a sweep during a slow navigation or the
        // settling time can already find this browser.
        remember_started(browser);
        try {
            _navigate_to_initial_target(*browser, url, settle_seconds);
        } catch (...) {
            // No handle leaves with the error, so nothing could ever close this browser: quit it now.
            close_browser_session(browser.get(), 0);
            throw;
        }
        return browser;
    } catch (const BrowserSessionError&) {
        throw;
    } catch (const BrowserAutomationError&) {
        throw;
    } catch (const std::exception& e) {
        // Catches what is neither a session nor an automation error, including other members of
        // the program's family, and keeps the text and the cause. The state reads browser_launch
        // even when the failure came from the navigation step.
        throw with_cause(UnexpectedStartupError(e.what(), STATE_LAUNCH), std::current_exception());
    } catch (...) {
        throw with_cause(UnexpectedStartupError("unknown failure", STATE_LAUNCH), std::current_exception());
    }
}

std::shared_ptr<BrowserSession> launch_browser_session(const void* /*parent*/) {
    return launch_browser_session_at(target_url(), INITIAL_TARGET_SETTLE_SECONDS);
}

void close_browser_session(BrowserSession* browser, double pause_before_quit) {
    if (browser == nullptr) return;
    try {
        // The pause comes before the claim, so the browser stays open to the sweep while this
        // thread sleeps. If the sweep takes it meanwhile, the claim below fails and this call
        // returns. The caller must keep the session alive throughout, since only a raw pointer is
        // held here.
        sleep_seconds(pause_before_quit);
    } catch (const std::exception& e) {
        log_line("debug", std::string("Unable to pause before quitting the browser: ") + e.what());
    }
    if (!claim_for_close(browser)) return;
    quit_browser(*browser, std::chrono::milliseconds(5000));
    // Removed only after the quit, so the pid is still recognised as this program's while the
    // browser is shutting down.
    forget_started(browser);
}

bool is_force_kill_enabled() { return browser_cleanup_mode() == "force"; }

bool is_varnix_browser_process(long pid) {
    // Zero and negative numbers name no single process, so they are refused before the list is
    // searched.
    if (pid <= 0) return false;
    auto& all = started();
    std::lock_guard lock(all.mutex);
    for (const auto& b : all.list) {
        if (b.pid == pid && !b.session.expired()) return true;
    }
    return false;
}

void terminate_varnix_browser_processes(std::optional<bool> force_kill) {
    // An explicit true or false wins; the configured clean-up mode is read as the default.
    const bool force = force_kill.value_or(is_force_kill_enabled());
    // Entries are claimed under the lock but quit after it is released. A quit can take seconds,
    // and forget_started locks the same mutex, so quitting inside the block would deadlock.
    std::vector<std::shared_ptr<BrowserSession>> to_end;
    {
        auto& all = started();
        std::lock_guard lock(all.mutex);
        for (auto& b : all.list) {
            if (b.ending) continue;
            // The lock yields a shared handle that keeps the session alive until its quit is done,
            // even if its last other holder lets go meanwhile. An expired entry is skipped.
            if (auto session = b.session.lock()) {
                b.ending = true;
                to_end.push_back(std::move(session));
            }
        }
    }
    // Browsers are ended one after another, so the waiting adds up: three that ignore the request
    // take about 3 s with force and about 15 s without.
    for (auto& session : to_end) {
        // Each Browser ends only the process it started itself, by that pid.
        quit_browser(*session, force ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(5000));
        forget_started(session.get());
    }
}

}  // namespace varnix
