// A Chromium-family browser started and driven by Tolka.
//
// launch_browser starts the executable on its own profile folder with --remote-debugging-pipe: the
// protocol runs over a socket pair whose other end only the browser holds (its descriptors 3 and
// 4), so no other local process can drive the browser the way an open debugging port would let
// it. The Browser owns the process it started: quit() asks the browser to close over the
// protocol, and only when it is still running after that ends that one process by its pid.
//
// Thread-safety contract: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/cdp/connection.hpp"
#include "browser/cdp/tab.hpp"

namespace varnix::cdp {

struct LaunchOptions {
    std::filesystem::path executable;
    std::filesystem::path user_data_dir;
    // Switches beyond the ones Tolka always sets (user data dir, debugging pipe, about:blank).
    std::vector<std::string> arguments;
    // Tests: a debugging port as well (port 0, named in DevToolsActivePort and in endpoint()), for
    // a second client beside the pipe. The program never opens one.
    bool debugging_port_too = false;
    std::chrono::milliseconds start_timeout{30000};
    // Tests: the OS ends the browser when the launching thread ends, even if this process crashes.
    bool end_with_launching_thread = false;
};

struct Endpoint {
    std::uint16_t port = 0;
    std::string browser_path;  // "/devtools/browser/<id>"
};

class Browser {
public:
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The tab the program drives: the page target found at start, or, once that is gone, another
    // open page. Throws TargetNotFoundError when the browser has no page.
    Tab current_tab();

    // Browser.close, then waits up to `timeout` for the process to end; ends it by pid otherwise.
    // Throws PageDisconnectedError when the connection was already gone before the request.
    void quit(std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});

    Connection& connection() { return *connection_; }
    // The debugging port of a launch with debugging_port_too, or of connect(); empty otherwise.
    const Endpoint& endpoint() const { return endpoint_; }
    // Pid of the process this Browser started (0 when it only connected).
    long process_id() const;
    bool process_running() const;

    // Connects to an already running browser at 127.0.0.1:endpoint (owns no process).
    static std::unique_ptr<Browser> connect(const Endpoint& endpoint,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds{10000});

    struct Impl;
    explicit Browser(std::unique_ptr<Impl> impl);

private:
    friend std::unique_ptr<Browser> launch_browser(const LaunchOptions& options);
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<Connection> connection_;
    Endpoint endpoint_;
};

// Starts a browser per `options`, connects over its pipe and waits for its first page. Throws
// ConnectError when the executable cannot be started, exits early, or does not answer or open a
// page within start_timeout; the started process is ended before the error leaves.
std::unique_ptr<Browser> launch_browser(const LaunchOptions& options);

// A TCP port that is free on 127.0.0.1 right now: a socket is bound there with port 0, the port the
// OS gave it is read and the socket closed again (the port is not held afterwards).
// Throws std::system_error when no socket can be bound.
std::uint16_t free_local_port();

// Reads <user_data_dir>/DevToolsActivePort; nullopt when it is absent or malformed.
std::optional<Endpoint> read_devtools_active_port(const std::filesystem::path& user_data_dir);

}  // namespace varnix::cdp
