// What the whole-road tests and the start-up benchmark run the real `varnix` with: a private
// network of their own (loopback only, the connectivity check's resolver address on it), an X
// server, the fake platform behind HTTPS at the build's target host, a browser wrapper that adds
// the switches sending that host to the fake platform, and a storage root of their own. The
// program itself runs unchanged: its target URL, its checks and its browser launch are as built.
//
// Linux only (network namespaces, /proc, Xvfb). Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fake_platform/fake_platform_server.hpp"

typedef struct _XDisplay Display;

namespace varnix::e2e {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Moves this process (still single-threaded) into a new user and network namespace, brings the
// loopback interface up and gives it the connectivity check's resolver address, so that address
// answers locally and nothing the program sends can leave the machine. Also gives the process a
// mount namespace with its own X socket folder, so every X client it starts (in whatever network
// namespace) reaches its own Xvfb. False with a reason when the system does not allow it.
bool isolate_network(std::string* reason);

// Gives the loopback interface the connectivity check's resolver address, or takes it away (the
// check's probes then find no network). In the isolated network only.
bool set_resolver_reachable(bool reachable, std::string* reason);

// One child process started from an argument vector (no shell), its output to a file.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 const std::filesystem::path& output);
    ~ChildProcess();  // kills it when still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit code once the process has ended within `limit` (a signal gives 128 + its number).
    std::optional<int> wait_for_exit(milliseconds limit);
    void kill_now();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// An Xvfb of its own (1280x800, no TCP); ended with the object.
class XServer {
public:
    XServer();
    ~XServer();
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

struct WindowBox {
    unsigned long id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A client of the X server that looks at top-level windows and acts as a person would: clicks by
// the synthetic-input extension, keys to the focused window, the window manager's close request.
class XDisplay {
public:
    explicit XDisplay(const std::string& display);
    ~XDisplay();

    // The first shown top-level window whose title is exactly `title`.
    std::optional<WindowBox> find_window(const std::string& title);
    std::optional<WindowBox> wait_for_window(const std::string& title, milliseconds limit);
    bool wait_until_gone(const std::string& title, milliseconds limit);
    std::vector<std::string> window_titles();

    // The centre of the pixels of colour `rgb` (0xRRGGBB) inside the window, in screen
    // coordinates; nothing when the colour is not there.
    std::optional<std::pair<int, int>> find_colour(const WindowBox& window, unsigned rgb);
    void click(int x, int y);
    // Gives the window the keyboard focus, then presses and releases the key (an X key name such
    // as "Return").
    void press_key(const WindowBox& window, const std::string& key);
    // Whether the keyboard's focus is on the window.
    bool has_focus(const WindowBox& window);
    // Presses and releases the key wherever the keyboard's focus is, as a person typing would.
    void press_key_where_focused(const std::string& key);
    // The key with Alt held, as a button's mnemonic is pressed.
    void press_alt_key(const WindowBox& window, const std::string& key);
    // The window manager's close request (the close box).
    void request_close(const WindowBox& window);

private:
    Display* display_ = nullptr;
};

// A second client of the X server that keeps asking every shown window that takes the window
// manager's ping (_NET_WM_PING) to answer it, on a thread of its own, as a desktop does to spot a
// hung program: the answer comes from the window's UI thread, so its delay, less the time that
// thread waited runnable for a processor or sat in the disk's wait, is how long the program keeps
// the user waiting. A window that goes away before answering is not counted.
class WindowProbe {
public:
    struct Figures {
        int pings = 0;
        int late = 0;  // answered after `limit`, or not at all while the window stayed
        double worst_ms = 0;          // less the time its UI thread waited for a processor or the disk
        double worst_machine_ms = 0;  // the longest such wait inside one ping
    };
    WindowProbe(const std::string& display, milliseconds limit = milliseconds(1000));
    ~WindowProbe();
    WindowProbe(const WindowProbe&) = delete;
    WindowProbe& operator=(const WindowProbe&) = delete;
    Figures figures() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Waits, checking every 20 ms, until `done` answers true or the limit has passed.
bool wait_until(const std::function<bool()>& done, milliseconds limit);

// The fake platform, the browser wrapper and the environment for runs of `varnix`.
class Road {
public:
    // `sign_in_required`: the fake platform shows its sign-in page until sign_in(). `headed`: the
    // program's browser opens its window on the road's X server, as for a user (headless otherwise).
    explicit Road(const std::string& name, bool sign_in_required, bool headed = false);
    ~Road();

    const std::filesystem::path& storage_root() const { return storage_root_; }
    // Where the road's programs write their output (<label>.log) and its other files.
    const std::filesystem::path& work_dir() const { return work_; }
    // The next runs use this storage root (created when missing): a fresh data folder.
    void use_storage_root(const std::filesystem::path& root);
    const std::filesystem::path& work() const { return work_; }
    test::FakePlatformServer& platform() { return *platform_; }
    XDisplay& x() { return *x_; }
    const std::string& display() const { return x_server_->display(); }

    // Starts `varnix` with the road's environment (with `overrides` laid over it); output to
    // <work>/<label>.log.
    std::unique_ptr<ChildProcess> start_varnix(const std::string& label,
                                               const std::map<std::string, std::string>& overrides = {});
    // The same environment for another program of the road (argv[0] a path), e.g. scripts/run.
    std::unique_ptr<ChildProcess> start_program(const std::vector<std::string>& argv, const std::string& label,
                                                const std::map<std::string, std::string>& overrides = {});

    // The operational log's records, in file order.
    std::vector<nlohmann::ordered_json> events() const;
    // The first record of that type (and phase when given), waiting up to `limit`.
    std::optional<nlohmann::ordered_json> wait_for_event(const std::string& type, milliseconds limit,
                                                         const std::optional<std::string>& phase = std::nullopt);
    // Processes whose command line names this road's storage root (its browsers).
    std::vector<pid_t> browser_processes() const;
    // Ends every such process (after a failed test).
    void kill_browsers() const;

    // Every file below the storage root with its size and modification time, as text lines.
    std::vector<std::string> storage_listing() const;

private:
    std::filesystem::path work_;
    std::filesystem::path storage_root_;
    std::filesystem::path wrapper_dir_;
    bool headed_ = false;
    std::unique_ptr<XServer> x_server_;
    std::unique_ptr<XDisplay> x_;
    std::unique_ptr<test::FakePlatformServer> platform_;
};

// The varnix executable of this build.
std::filesystem::path varnix_executable();

}  // namespace varnix::e2e
