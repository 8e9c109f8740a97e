#include "tests/e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/connectivity_check.hpp"
#include "foundation/target_site.hpp"
#include "platform/browser_executable.hpp"

extern char** environ;

namespace varnix::e2e {

namespace {

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The pids of the ChildProcess objects still alive: their exits are theirs to collect.
std::set<pid_t>& tracked_children() {
    static std::set<pid_t> pids;
    return pids;
}


// A socket for the interface requests, closed with the object; a failed step leaves its reason.
class InterfaceSocket {
public:
    explicit InterfaceSocket(std::string* reason) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), reason_(reason) {
        if (fd_ < 0) fail("socket");
    }
    ~InterfaceSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    InterfaceSocket(const InterfaceSocket&) = delete;
    InterfaceSocket& operator=(const InterfaceSocket&) = delete;
    bool open() const { return fd_ >= 0; }
    // The ioctl, or false with `step` and the error as the reason.
    bool request(unsigned long what, ifreq& interface, const char* step) {
        return ::ioctl(fd_, what, &interface) == 0 || fail(step);
    }

private:
    bool fail(const char* step) {
        *reason_ = std::string(step) + ": " + std::strerror(errno);
        return false;
    }
    int fd_;
    std::string* reason_;
};

}  // namespace

bool set_resolver_reachable(bool reachable, std::string* reason) {
    InterfaceSocket interfaces(reason);
    if (!interfaces.open()) return false;
    if (!reachable) {
        // An alias taken down goes with its address.
        ifreq alias{};
        std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
        if (!interfaces.request(SIOCGIFFLAGS, alias, "resolver alias flags")) return false;
        alias.ifr_flags &= ~IFF_UP;
        return interfaces.request(SIOCSIFFLAGS, alias, "resolver alias down");
    }
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    const std::string resolver(CONNECTIVITY_RESOLVER_ADDRESS);
    if (::inet_pton(AF_INET, resolver.c_str(), &address->sin_addr) != 1) {
        *reason = "resolver address " + resolver;
        return false;
    }
    if (!interfaces.request(SIOCSIFADDR, alias, "resolver address on loopback")) return false;
    ifreq mask{};
    std::strncpy(mask.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* netmask = reinterpret_cast<sockaddr_in*>(&mask.ifr_netmask);
    netmask->sin_family = AF_INET;
    netmask->sin_addr.s_addr = 0xffffffffu;
    return interfaces.request(SIOCSIFNETMASK, mask, "resolver netmask");
}

namespace {

// An Xvfb alone in its network namespace always finds display 0 free (its abstract socket is the
// only one there) and replaces the shared /tmp/.X11-unix/X0. A program one namespace further down
// (scripts/run's private network) reaches only that file, so it would show on the screen of
// whichever test binary started its Xvfb last. A socket folder of our own keeps each screen ours.
bool private_x_socket_folder(std::string* reason) {
    const char* folder = "/tmp/.X11-unix";
    auto fail = [&](const char* step) {
        *reason = std::string(step) + ": " + std::strerror(errno);
        return false;
    };
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare mounts");
    // Private first, or the mount below would show in every namespace that shares ours.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
    if (::mkdir(folder, 01777) != 0 && errno != EEXIST) return fail("X socket folder");
    if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return fail("X socket folder mount");
    }
    return true;
}

}  // namespace

bool isolate_network(std::string* reason) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without the privilege for a network namespace, a user namespace of our own gives it.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            *reason = std::string("unshare: ") + std::strerror(errno);
            return false;
        }
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            *reason = "cannot map the user into its namespace";
            return false;
        }
    }
    {
        InterfaceSocket interfaces(reason);
        if (!interfaces.open()) return false;
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        if (!interfaces.request(SIOCGIFFLAGS, lo, "loopback flags")) return false;
        lo.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (!interfaces.request(SIOCSIFFLAGS, lo, "loopback up")) return false;
    }
    return set_resolver_reachable(true, reason) && private_x_socket_folder(reason);
}

// --- ChildProcess -------------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                           const std::filesystem::path& output) {
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<char*> env_ptrs;
    for (auto& e : env_text) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    const std::string out = output.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ > 0) tracked_children().insert(pid_);
    if (pid_ == 0) {
        const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill_now();
    }
    tracked_children().erase(pid_);
}

bool ChildProcess::running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return done == 0;
}

std::optional<int> ChildProcess::wait_for_exit(milliseconds limit) {
    wait_until([this] { return !running(); }, limit);
    return status_;
}

void ChildProcess::kill_now() {
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = 128 + SIGKILL;
    }
}

bool wait_until(const std::function<bool()>& done, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// --- XServer ------------------------------------------------------------------------------------

// Xvfb picks a free display itself, but two servers starting at once can pick the same one: the
// later one fails its lock and exits before it names a display. Such a start is made again.
XServer::XServer() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    constexpr int ATTEMPTS = 5;
    for (int attempt = 1; attempt <= ATTEMPTS && display_.empty(); ++attempt) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp"},
            env, "/dev/null");
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        } else {
            process_.reset();
            std::this_thread::sleep_for(milliseconds(50 * attempt));
        }
    }
    if (display_.empty()) throw std::runtime_error("Xvfb did not start");
}

XServer::~XServer() = default;

// --- XDisplay -----------------------------------------------------------------------------------

namespace {

// A window can go between listing it and asking about it; the failed request then just answers
// nothing instead of ending the process (Xlib's default).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDisplay::XDisplay(const std::string& display) {
    XSetErrorHandler(&ignore_x_error);
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open X display " + display);
}

XDisplay::~XDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

namespace {

std::string window_title(Display* d, Window w) {
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

template <class Visit>
void each_shown_window(Display* d, Visit visit) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        WindowBox box{children[i], attributes.x, attributes.y, attributes.width, attributes.height};
        if (visit(box, window_title(d, children[i]))) break;
    }
    if (children != nullptr) XFree(children);
}

}  // namespace

std::optional<WindowBox> XDisplay::find_window(const std::string& title) {
    std::optional<WindowBox> found;
    XSync(display_, False);
    each_shown_window(display_, [&](const WindowBox& box, const std::string& name) {
        if (name != title) return false;
        found = box;
        return true;
    });
    return found;
}

std::optional<WindowBox> XDisplay::wait_for_window(const std::string& title, milliseconds limit) {
    std::optional<WindowBox> found;
    wait_until([&] { return (found = find_window(title)).has_value(); }, limit);
    return found;
}

bool XDisplay::wait_until_gone(const std::string& title, milliseconds limit) {
    return wait_until([&] { return !find_window(title).has_value(); }, limit);
}

std::vector<std::string> XDisplay::window_titles() {
    std::vector<std::string> titles;
    each_shown_window(display_, [&](const WindowBox&, const std::string& name) {
        titles.push_back(name);
        return false;
    });
    return titles;
}

std::optional<std::pair<int, int>> XDisplay::find_colour(const WindowBox& window, unsigned rgb) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), window.x, window.y,
                              static_cast<unsigned>(window.width), static_cast<unsigned>(window.height), AllPlanes,
                              ZPixmap);
    if (image == nullptr) return std::nullopt;
    long long sum_x = 0;
    long long sum_y = 0;
    long long count = 0;
    for (int y = 0; y < window.height; ++y) {
        for (int x = 0; x < window.width; ++x) {
            if ((XGetPixel(image, x, y) & 0xffffffu) == rgb) {
                sum_x += x;
                sum_y += y;
                ++count;
            }
        }
    }
    XDestroyImage(image);
    if (count < 50) return std::nullopt;
    return std::pair<int, int>{window.x + static_cast<int>(sum_x / count), window.y + static_cast<int>(sum_y / count)};
}

void XDisplay::click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(milliseconds(100));
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(milliseconds(50));
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    // Off the control again, so a hover colour does not hide it from the next look.
    std::this_thread::sleep_for(milliseconds(50));
    XTestFakeMotionEvent(display_, -1, 0, 0, CurrentTime);
    XSync(display_, False);
}

void XDisplay::press_key(const WindowBox& window, const std::string& key) {
    XSetInputFocus(display_, window.id, RevertToParent, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(milliseconds(150));
    press_key_where_focused(key);
}

bool XDisplay::has_focus(const WindowBox& window) {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused == window.id;
}

void XDisplay::press_key_where_focused(const std::string& key) {
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(key.c_str()));
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XSync(display_, False);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
}

void XDisplay::press_alt_key(const WindowBox& window, const std::string& key) {
    XSetInputFocus(display_, window.id, RevertToParent, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(milliseconds(150));
    const KeyCode alt = XKeysymToKeycode(display_, XStringToKeysym("Alt_L"));
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(key.c_str()));
    XTestFakeKeyEvent(display_, alt, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XSync(display_, False);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XTestFakeKeyEvent(display_, alt, False, CurrentTime);
    XSync(display_, False);
}

void XDisplay::request_close(const WindowBox& window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window.id, False, NoEventMask, &event);
    XSync(display_, False);
}

// --- WindowProbe ------------------------------------------------------------------------------

struct WindowProbe::State {
    Display* display = nullptr;
    milliseconds limit{1000};
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    Figures figures;  // guarded by mutex
    std::thread thread;
};

namespace {

bool takes_ping(Display* d, Window w, Atom ping) {
    Atom* protocols = nullptr;
    int count = 0;
    bool found = false;
    if (XGetWMProtocols(d, w, &protocols, &count) != 0) {
        for (int i = 0; i < count; ++i) found = found || protocols[i] == ping;
        XFree(protocols);
    }
    return found;
}

bool still_shown(Display* d, Window w) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(d, w, &attributes) != 0 && attributes.map_state == IsViewable;
}

// The process that made `w`, as the window says (_NET_WM_PID), or nothing.
std::optional<long> window_pid(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    std::optional<long> pid;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
        pid = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return pid;
}

// One of the /proc files of the main thread of `pid`.
std::ifstream main_thread_file(long pid, const char* name) {
    const std::string id = std::to_string(pid);
    return std::ifstream("/proc/" + id + "/task/" + id + "/" + name);
}

// How long the main thread of `pid` has waited, runnable, for a processor (ms), or nothing:
// that time is the loaded machine's, not the program's.
std::optional<double> run_queue_ms(long pid) {
    std::ifstream in = main_thread_file(pid, "schedstat");
    unsigned long long on_cpu = 0, waiting = 0;
    if (!(in >> on_cpu >> waiting)) return std::nullopt;
    return static_cast<double>(waiting) / 1e6;
}

// The scheduler's state letter of the main thread of `pid` ('R', 'S', 'D', ...), or 0.
char thread_state(long pid) {
    std::ifstream in = main_thread_file(pid, "stat");
    std::string text;
    std::getline(in, text);
    const auto name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : '\0';
}

struct PingAnswer {
    double ms = 0;       // until the answer reached the root window
    double disk_ms = 0;  // of which the UI thread was seen waiting for the disk
};

// One ping to `w`, whose UI thread is the main thread of `pid` when that is known; its answer,
// or nothing.
std::optional<PingAnswer> ping_once(Display* d, Window w, long serial, milliseconds limit, std::optional<long> pid) {
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = serial;
    event.xclient.data.l[2] = static_cast<long>(w);
    const auto sent = std::chrono::steady_clock::now();
    XSendEvent(d, w, False, NoEventMask, &event);
    XFlush(d);
    const auto deadline = sent + limit;
    PingAnswer answer;
    auto sampled = sent;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent reply;
            XNextEvent(d, &reply);
            if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                reply.xclient.data.l[0] == static_cast<long>(ping) && reply.xclient.data.l[1] == serial) {
                answer.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
                return answer;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // A look at the UI thread every few milliseconds while it keeps the answer: time it spends
        // in the disk's wait (a sync behind other programs' writes) is the machine's.
        if (pid && thread_state(*pid) == 'D') {
            answer.disk_ms += std::chrono::duration<double, std::milli>(now - sampled).count();
        }
        sampled = now;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(pid ? std::min<long long>(left, 5) : left));
    }
}

}  // namespace

WindowProbe::WindowProbe(const std::string& display, milliseconds limit) : state_(std::make_shared<State>()) {
    state_->display = XOpenDisplay(display.c_str());
    if (state_->display == nullptr) throw std::runtime_error("cannot open X display " + display);
    state_->limit = limit;
    // Qt answers on the root window with the structure masks of the window manager's events.
    XSelectInput(state_->display, DefaultRootWindow(state_->display), StructureNotifyMask | SubstructureNotifyMask);
    state_->thread = std::thread([state = state_] {
        Display* d = state->display;
        const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
        long serial = 1;
        while (!state->stop) {
            std::vector<Window> windows;
            each_shown_window(d, [&](const WindowBox& box, const std::string&) {
                if (takes_ping(d, box.id, ping)) windows.push_back(box.id);
                return false;
            });
            for (const Window w : windows) {
                const auto pid = window_pid(d, w);
                const auto queued_before = pid ? run_queue_ms(*pid) : std::nullopt;
                const auto answered = ping_once(d, w, serial++, state->limit * 3, pid);
                const auto queued_after = pid ? run_queue_ms(*pid) : std::nullopt;
                // A window that went meanwhile took its answer with it.
                if (!answered && !still_shown(d, w)) continue;
                std::lock_guard lock(state->mutex);
                ++state->figures.pings;
                double ms = answered ? answered->ms : 3.0 * static_cast<double>(state->limit.count());
                // The UI thread waiting for a processor or the disk on a loaded machine is not the
                // program holding the user: only the rest counts.
                if (answered) {
                    double machine = answered->disk_ms;
                    if (queued_before && queued_after) machine += *queued_after - *queued_before;
                    machine = std::clamp(machine, 0.0, ms);
                    ms -= machine;
                    state->figures.worst_machine_ms = std::max(state->figures.worst_machine_ms, machine);
                }
                state->figures.worst_ms = std::max(state->figures.worst_ms, ms);
                if (ms > static_cast<double>(state->limit.count())) ++state->figures.late;
            }
            std::this_thread::sleep_for(milliseconds(200));
        }
    });
}

WindowProbe::~WindowProbe() {
    state_->stop = true;
    if (state_->thread.joinable()) state_->thread.join();
    XCloseDisplay(state_->display);
}

WindowProbe::Figures WindowProbe::figures() const {
    std::lock_guard lock(state_->mutex);
    return state_->figures;
}

// --- Road ---------------------------------------------------------------------------------------

std::filesystem::path varnix_executable() { return VARNIX_EXECUTABLE; }

Road::Road(const std::string& name, bool sign_in_required, bool headed) : headed_(headed) {
    // Browsers outliving the program they were started by come to us, not to init: still ours.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    work_ = std::filesystem::path(VARNIX_E2E_WORK_DIR) / name;
    std::filesystem::remove_all(work_);
    storage_root_ = work_ / "storage";
    wrapper_dir_ = work_ / "bin";
    std::filesystem::create_directories(storage_root_);
    std::filesystem::create_directories(wrapper_dir_);
    std::filesystem::create_directories(work_ / "run");
    std::filesystem::permissions(work_ / "run", std::filesystem::perms::owner_all);

    x_server_ = std::make_unique<XServer>();
    x_ = std::make_unique<XDisplay>(x_server_->display());

    platform_ = std::make_unique<test::FakePlatformServer>();
    platform_->require_sign_in(sign_in_required);
    platform_->start();
    platform_->start_tls(target_hostname());

    // The program finds its browser on PATH; this one is the real browser with the road's switches.
    const auto real = find_browser_executable();
    if (!real) throw std::runtime_error("no Chromium-family browser on this machine");
    std::string script = "#!/bin/sh\nexec " + quoted(real->string());
    for (const auto& s : platform_->browser_switches(target_hostname())) script += " " + quoted(s);
    script += " \"$@\"\n";
    const auto wrapper = wrapper_dir_ / real->filename();
    write_file(wrapper.c_str(), script);
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec);
}

Road::~Road() {
    kill_browsers();
    platform_->stop();
}

void Road::use_storage_root(const std::filesystem::path& root) {
    storage_root_ = root;
    std::filesystem::create_directories(root);
}

std::unique_ptr<ChildProcess> Road::start_varnix(const std::string& label,
                                                 const std::map<std::string, std::string>& overrides) {
    // A profiler or tracer may be put in front of the program by hand (its words, space-separated):
    // VARNIX_E2E_LAUNCH_PREFIX="heaptrack -o /tmp/varnix".
    std::vector<std::string> argv;
    if (const char* prefix = std::getenv("VARNIX_E2E_LAUNCH_PREFIX")) {
        std::istringstream words(prefix);
        for (std::string word; words >> word;) argv.push_back(word);
    }
    argv.push_back(varnix_executable().string());
    return start_program(argv, label, overrides);
}

std::unique_ptr<ChildProcess> Road::start_program(const std::vector<std::string>& argv, const std::string& label,
                                                  const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["VARNIX_APP_DATA_DIR"] = storage_root_.string();
    env["XDG_RUNTIME_DIR"] = (work_ / "run").string();
    env["DISPLAY"] = x_server_->display();
    env["QT_QPA_PLATFORM"] = "xcb";
    if (headed_) {
        env.erase("VARNIX_BROWSER_HEADLESS");
    } else {
        env["VARNIX_BROWSER_HEADLESS"] = "1";
    }
    env["LC_ALL"] = "C.UTF-8";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    env["PATH"] = wrapper_dir_.string() + ":" + (env.count("PATH") ? env["PATH"] : "/usr/bin:/bin");
    for (const auto& [name, value] : overrides) env[name] = value;
    return std::make_unique<ChildProcess>(argv, env, work_ / (label + ".log"));
}

std::vector<nlohmann::ordered_json> Road::events() const {
    std::vector<nlohmann::ordered_json> records;
    std::ifstream in(storage_root_ / "Logs" / "operational_log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        auto record = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
}

std::optional<nlohmann::ordered_json> Road::wait_for_event(const std::string& type, milliseconds limit,
                                                           const std::optional<std::string>& phase) {
    std::optional<nlohmann::ordered_json> found;
    wait_until(
        [&] {
            for (const auto& record : events()) {
                if (record.value("event_type", "") != type) continue;
                if (phase && record.value("phase", "") != *phase) continue;
                found = record;
                return true;
            }
            return false;
        },
        limit);
    return found;
}

namespace {

// The parent and the state letter of every process in /proc.
std::map<pid_t, std::pair<pid_t, char>> process_table() {
    std::map<pid_t, std::pair<pid_t, char>> table;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;  // the process ended while its state was read (the read fails with ESRCH)
        }
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long parent = 0;
        if (rest >> state >> parent) {
            table[static_cast<pid_t>(std::stol(name))] = {static_cast<pid_t>(parent), state};
        }
    }
    return table;
}

// Collects the ended orphans handed to this process (it is their subreaper), leaving alone the
// exits a ChildProcess waits for.
void reap_orphans(const std::map<pid_t, std::pair<pid_t, char>>& table) {
    const pid_t self = ::getpid();
    for (const auto& [pid, row] : table) {
        if (row.first != self || row.second != 'Z' || tracked_children().count(pid) != 0) continue;
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
}

}  // namespace

// Only this process's descendants: another road of the same name (another test binary, a bench
// beside a soak) names the same storage root, and its browsers are not ours. This process is the
// subreaper of what it starts, so a browser its program left behind stays a descendant.
std::vector<pid_t> Road::browser_processes() const {
    const auto table = process_table();
    reap_orphans(table);
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& [pid, row] : table) children[row.first].push_back(pid);
    std::vector<pid_t> descendants;
    std::vector<pid_t> pending{::getpid()};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        for (const pid_t child : children[parent]) {
            descendants.push_back(child);
            pending.push_back(child);
        }
    }
    std::vector<pid_t> found;
    const std::string mark = storage_root_.string();
    for (const pid_t pid : descendants) {
        std::string cmdline;
        try {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;  // the process ended while its command line was read
        }
        if (cmdline.find(mark) != std::string::npos) found.push_back(pid);
    }
    return found;
}

void Road::kill_browsers() const {
    for (const pid_t pid : browser_processes()) ::kill(pid, SIGKILL);
}

std::vector<std::string> Road::storage_listing() const {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage_root_, ec)) {
        std::ostringstream line;
        line << std::filesystem::relative(entry.path(), storage_root_).string();
        if (entry.is_regular_file(ec)) {
            line << " " << entry.file_size(ec) << " "
                 << std::filesystem::last_write_time(entry.path(), ec).time_since_epoch().count();
        }
        lines.push_back(line.str());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace varnix::e2e
