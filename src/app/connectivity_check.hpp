// The connectivity check made before the browser launch, and repeated by the trading window's
// pause popup and the connection recovery: is the internet reachable at all? Three probes, each
// with its own short limit, tried in order until one answers. Runs on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnix {

// The probe endpoints: a public DNS resolver (ping and TCP port 53) and a public web site.
inline constexpr std::string_view CONNECTIVITY_RESOLVER_ADDRESS = "1.1.1.1";
inline constexpr int CONNECTIVITY_RESOLVER_PORT = 53;
inline constexpr std::string_view CONNECTIVITY_WEB_URL = "https://www.google.com/";
inline constexpr std::chrono::milliseconds CONNECTIVITY_PROBE_LIMIT{2000};

inline constexpr std::string_view CONNECTION_ERROR_TITLE = "Request Interrupted";
inline constexpr std::string_view CONNECTION_ERROR_MESSAGE =
    "Poor connection. Please check your connection and try again.";
inline constexpr std::string_view CONNECTION_PROBLEM_TITLE = "Connection Problem";
inline constexpr std::string_view CONNECTION_PROBLEM_MESSAGE =
    "Varnix could not complete the connection check.\n\n"
    "Please check your internet connection, VPN, or firewall, then try again.";

// A web probe failure that is neither a connection failure nor a time-out (too many redirects,
// an unreadable body): the check cannot tell whether the internet is reachable.
class ConnectivityRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One echo request by the system ping (a fixed executable, an argument vector, at most 2 s).
// `address` must be an IP literal; anything else answers false without running ping.
bool check_internet_ping(std::string_view address = CONNECTIVITY_RESOLVER_ADDRESS);

// A TCP connect to `host`:`port` within `timeout`, closed at once. `host` must be an IP literal
// (no name lookup). Any socket-level failure answers false.
bool check_internet_socket(std::string_view host = CONNECTIVITY_RESOLVER_ADDRESS, int port = CONNECTIVITY_RESOLVER_PORT,
                           std::chrono::milliseconds timeout = CONNECTIVITY_PROBE_LIMIT);

// A GET of `url` with TLS verification on, within `timeout`; true when any HTTP response arrives,
// whatever its status. Connection failures and time-outs answer false; any other request failure
// throws ConnectivityRequestError.
bool check_internet_http(std::string_view url = CONNECTIVITY_WEB_URL,
                         std::chrono::milliseconds timeout = CONNECTIVITY_PROBE_LIMIT);

struct ConnectivityProbes {
    std::function<bool()> ping = [] { return check_internet_ping(); };
    std::function<bool()> socket = [] { return check_internet_socket(); };
    std::function<bool()> http = [] { return check_internet_http(); };
};

// Shows one error dialog (title, message) and returns when the user has closed it.
using ConnectionErrorNotifier = std::function<void(std::string_view title, std::string_view message)>;

// True when any probe reaches the internet, trying ping, then TCP, then the web. Otherwise false,
// after `notify` (when given) has shown the poor-connection dialog, or the connection-problem
// dialog when the web probe failed in a way it cannot classify. Other failures reach the caller.
bool check_internet_connection(const ConnectionErrorNotifier& notify = nullptr,
                               const ConnectivityProbes& probes = ConnectivityProbes{});

}  // namespace varnix
