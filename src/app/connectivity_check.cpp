/*
 * Asks for one ping, then one TCP connect, then one web request, and stops at the first that
 * succeeds. The first two accept only IP literals, parsed by a shared helper, so neither depends
 * on name lookup; the web probe leaves its host name to libcurl. A false moves the check on to the
 * next probe, while a ConnectivityRequestError ends it with a different dialog. The probes share
 * no state.
 */
#include "app/connectivity_check.hpp"

#include <array>
#include <filesystem>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>

#include "platform/process_run.hpp"

namespace varnix {

namespace {

std::optional<boost::asio::ip::address> ip_literal(std::string_view text) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(text), error);
    if (error) return std::nullopt;
    return address;
}

std::optional<std::filesystem::path> ping_executable() {
    for (const char* candidate : {"/usr/bin/ping", "/bin/ping"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

// libcurl treats a return other than size * count as a write error, so the whole chunk is claimed.
// Without a callback the body would go to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

bool check_internet_ping(std::string_view address) {
    // Only an IP literal reaches the command line, so no text can pass for an option.
    const auto literal = ip_literal(address);
    const auto executable = ping_executable();
    if (!literal || !executable) return false;
    const auto code = run_process_with_limit(*executable, {"-c", "1", literal->to_string()},
                                             CONNECTIVITY_PROBE_LIMIT);
    return code && *code == 0;
}

bool check_internet_socket(std::string_view host, int port, std::chrono::milliseconds timeout) {
    const auto literal = ip_literal(host);
    // The range is checked before the cast below, where 65536 would wrap to port 0.
    if (!literal || port <= 0 || port > 65535) return false;
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    const boost::asio::ip::tcp::endpoint endpoint(*literal, static_cast<unsigned short>(port));
    bool connected = false;
    // The handler holds references to locals, which is sound because it can run only inside
    // run_for below.
    socket.async_connect(endpoint, [&](const boost::system::error_code& error) { connected = !error; });
    // Returns early once the connect has succeeded or failed, since no work is left. At the limit
    // the handler has not run and connected is still false.
    context.run_for(timeout);
    boost::system::error_code ignored;
    socket.close(ignored);
    return connected;
}

bool check_internet_http(std::string_view url, std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw ConnectivityRequestError("Could not start the web request.");
    const std::string target(url);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // A longer chain gives CURLE_TOO_MANY_REDIRECTS, which falls to the default case below and
    // throws.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    switch (result) {
        case CURLE_OK:
            return true;  // any status counts: something answered
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return false;
        default:
            throw ConnectivityRequestError(std::string("The web request failed: ") + curl_easy_strerror(result));
    }
}

bool check_internet_connection(const ConnectionErrorNotifier& notify, const ConnectivityProbes& probes) {
    try {
        if (probes.ping()) return true;
        if (probes.socket()) return true;
        if (probes.http()) return true;
    } catch (const ConnectivityRequestError&) {
        if (notify) notify(CONNECTION_PROBLEM_TITLE, CONNECTION_PROBLEM_MESSAGE);
        return false;
    }
    if (notify) notify(CONNECTION_ERROR_TITLE, CONNECTION_ERROR_MESSAGE);
    return false;
}

}  // namespace varnix
