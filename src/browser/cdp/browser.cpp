/*
 * Starts a browser process or connects to one already running, hands out the tab being driven, and
 * ends the process again. A launch starts the process on one end of a socket pair, speaks the
 * protocol over the other, and returns once the browser has answered and has a page. The pid goes
 * into Impl as the last step of a launch: before that the launch's own error path ends the
 * process, afterwards quit() or the destructor does. current_tab() keeps one attached tab core
 * under the mutex and looks for another page once its session is gone.
 */
#include "browser/cdp/browser.hpp"

#include <algorithm>
#include <fstream>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "browser/cdp/errors.hpp"
#include "browser/cdp/tab_core.hpp"
#include "platform/browser_process.hpp"

namespace varnix::cdp {

namespace {

using Clock = std::chrono::steady_clock;
// The only address Tolka ever connects to: the debugging endpoint of a browser on this machine.
constexpr const char* LOOPBACK = "127.0.0.1";

bool has_page_target(Connection& connection, std::chrono::milliseconds timeout) {
    const Json targets = connection.send("Target.getTargets", Json::object(), timeout);
    for (const auto& info : targets.value("targetInfos", Json::array())) {
        if (info.value("type", std::string()) == "page") return true;
    }
    return false;
}

// A headed browser on a new profile opens its first window a while after its endpoint answers:
// the launch is not done before a page exists to drive.
void wait_for_first_page(Connection& connection, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The query is made at least once, even past the deadline, and gets no less than a second:
        // with 200 ms left it may still take 1000 ms, so the wait can run over by about that much.
        if (has_page_target(connection, std::max(left, std::chrono::milliseconds(1000)))) return;
        if (Clock::now() >= deadline) throw ConnectError(tolka("the browser opened no page in time"));
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(50), std::max(left, std::chrono::milliseconds(0))));
    }
}

}  // namespace

struct Browser::Impl {
    // 0 means no process is owned, as after connect(); the destructor and quit() then end none.
    long pid = 0;
    // Set once quit() has ended the process. The system may give the pid to another process after
    // that, so it must not be signalled again.
    bool process_ended = false;
    std::mutex mutex;
    std::shared_ptr<detail::TabCore> current;  // guarded by mutex
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Browser::~Browser() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->current.reset();
    }
    if (connection_) connection_->close();
    connection_.reset();
    // A browser whose owner let go without quitting must not outlive it.
    if (impl_->pid > 0 && !impl_->process_ended) end_browser_process(impl_->pid);
}

long Browser::process_id() const { return impl_->pid; }

bool Browser::process_running() const {
    return impl_->pid > 0 && !impl_->process_ended && browser_process_running(impl_->pid);
}

Tab Browser::current_tab() {
    // Held through the attach, so two threads asking at once get the same core instead of
    // attaching twice.
    std::lock_guard lock(impl_->mutex);
    // A session stops being attached when its target goes away or the connection ends; the kept
    // core is then passed over and replaced below.
    if (impl_->current && impl_->current->session->is_attached()) return Tab(impl_->current);
    if (!connection_->is_connected()) {
        throw PageDisconnectedError(tolka("the connection to the browser is closed (" +
                                          connection_->close_reason() + ")"));
    }
    const Json targets = connection_->send("Target.getTargets");
    for (const auto& info : targets.value("targetInfos", Json::array())) {
        if (info.value("type", std::string()) != "page") continue;
        std::shared_ptr<Session> session;
        try {
            session = connection_->attach(info.value("targetId", std::string()));
        } catch (const TargetNotFoundError&) {
            continue;  // closed in the meantime
        }
        auto core = std::make_shared<detail::TabCore>(std::move(session));
        core->start();
        impl_->current = core;
        return Tab(core);
    }
    throw TargetNotFoundError(tolka("the browser has no open page"));
}

void Browser::quit(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->current.reset();
    }
    if (!connection_->is_connected()) {
        const std::string why = connection_->close_reason();
        if (impl_->pid > 0 && !impl_->process_ended) {
            end_browser_process(impl_->pid);
            impl_->process_ended = true;
        }
        throw PageDisconnectedError(tolka("the connection to the browser is closed (" + why + ")"));
    }
    // Neither exception stops the shutdown. One of another kind leaves here with process_ended
    // still false, so the destructor ends the process later.
    try {
        connection_->send("Browser.close", Json::object(), timeout);
    } catch (const PageDisconnectedError&) {
        // The browser closed the connection as it went: that is the quit.
    } catch (const WaitTimeoutError&) {
        // Handled below by ending the process.
    }
    connection_->close();
    if (impl_->pid > 0 && !impl_->process_ended) {
        // The exit gets the full timeout again after the reply had its own: with the default 5000
        // ms the two waits can add up to about 10 s.
        wait_for_browser_process_exit(impl_->pid, timeout);
        end_browser_process(impl_->pid);  // collects it; ends it first if it is still there
        impl_->process_ended = true;
    }
}

std::unique_ptr<Browser> Browser::connect(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    auto transport = connect_websocket(LOOPBACK, endpoint.port, endpoint.browser_path, timeout);
    auto browser = std::make_unique<Browser>(std::make_unique<Impl>());
    browser->connection_ = std::make_shared<Connection>(std::move(transport));
    browser->endpoint_ = endpoint;
    try {
        // An open port alone does not prove that a browser is there; a reply to a real command
        // does. An Error raised on the way becomes a ConnectError.
        browser->connection_->send("Browser.getVersion", Json::object(), timeout);
    } catch (const Error& e) {
        throw ConnectError(tolka("the debugging endpoint did not answer: " + std::string(e.what())));
    }
    return browser;
}

std::optional<Endpoint> read_devtools_active_port(const std::filesystem::path& user_data_dir) {
    std::ifstream in(user_data_dir / "DevToolsActivePort");
    if (!in) return std::nullopt;
    std::string port_line, path_line;
    // Both lines are needed: a file caught with only its port written reads as absent, and a
    // caller that polls tries again.
    if (!std::getline(in, port_line) || !std::getline(in, path_line)) return std::nullopt;
    if (!path_line.empty() && path_line.back() == '\r') path_line.pop_back();
    long port = 0;
    try {
        std::size_t used = 0;
        port = std::stol(port_line, &used);
        if (used == 0) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Checked before the narrowing cast, which would turn 70000 into 4464. rfind from position 0
    // tests for the prefix only.
    if (port <= 0 || port > 65535 || path_line.rfind("/devtools/browser/", 0) != 0) return std::nullopt;
    return Endpoint{static_cast<std::uint16_t>(port), path_line};
}

std::unique_ptr<Browser> launch_browser(const LaunchOptions& options) {
    std::error_code ec;
    // The profile holds the user's sign-ins: the user's alone.
    if (std::filesystem::create_directories(options.user_data_dir, ec)) {
        // Only for a folder just made: an existing one keeps its permissions, and parent folders
        // created on the way keep the default ones.
        std::filesystem::permissions(options.user_data_dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
    if (ec) {
        throw ConnectError(tolka("cannot create the profile folder " + options.user_data_dir.string() +
                                 ": " + ec.message()));
    }
    // A file left by an earlier browser would name its port, not the new one's.
    std::filesystem::remove(options.user_data_dir / "DevToolsActivePort", ec);

    std::vector<std::string> args = {"--user-data-dir=" + options.user_data_dir.string(),
                                     "--remote-debugging-pipe"};
    if (options.debugging_port_too) args.emplace_back("--remote-debugging-port=0");
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    args.emplace_back("about:blank");

    // Our end and the browser's: it reads its descriptor 3 and writes its descriptor 4, both the
    // same socket here.
    int ends[2];
    // Close-on-exec keeps these descriptors out of other programs this process starts; a stray
    // copy of the browser's end would hide its exit, since the stream would not end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw ConnectError(tolka(std::string("cannot make the pipe to the browser: ") + std::strerror(errno)));
    }
    long pid = 0;
    try {
        pid = start_browser_process(options.executable, args, options.end_with_launching_thread,
                                    {{ends[1], 3}, {ends[1], 4}});
    } catch (const std::system_error& e) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw ConnectError(tolka(std::string("cannot start the browser: ") + e.what()));
    }
    ::close(ends[1]);
    // Our copy of the browser's end is closed by now, so the browser's exit can show up here as
    // the end of the stream. A failure from here on ends the process in the catch below.
    try {
        const auto deadline = Clock::now() + options.start_timeout;
        auto browser = std::make_unique<Browser>(std::make_unique<Browser::Impl>());
        browser->connection_ = std::make_shared<Connection>(pipe_transport(ends[0]));
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            try {
                // Each try is a new command with the time left, but at least 1000 ms. After a
                // time-out an exited process is reported first, then a passed deadline; otherwise
                // the loop asks again.
                browser->connection_->send("Browser.getVersion", Json::object(),
                                           std::max(left, std::chrono::milliseconds(1000)));
                break;
            } catch (const WaitTimeoutError&) {
                if (!browser_process_running(pid)) {
                    throw ConnectError(tolka("the browser exited before it answered on its pipe"));
                }
                if (Clock::now() >= deadline) throw ConnectError(tolka("the browser did not answer on its pipe in time"));
            } catch (const PageDisconnectedError&) {
                throw ConnectError(tolka("the browser exited before it answered on its pipe"));
            }
        }
        wait_for_first_page(*browser->connection_, deadline);
        if (options.debugging_port_too) {
            while (true) {
                if (auto endpoint = read_devtools_active_port(options.user_data_dir)) {
                    browser->endpoint_ = *endpoint;
                    break;
                }
                if (Clock::now() >= deadline) throw ConnectError(tolka("the browser's debugging port did not appear in time"));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        browser->impl_->pid = pid;  // from here the Browser ends the process
        return browser;
    } catch (...) {
        // The local Browser is already destroyed here, with pid 0 in it, so it left the process to
        // this call.
        end_browser_process(pid);
        throw;
    }
}

}  // namespace varnix::cdp
