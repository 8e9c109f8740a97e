/*
 * Exercises each probe against loopback only, then the order of the probes with fakes in their
 * place. A small threaded server plays the remote side: it answers with a fixed reply, stays
 * silent, or redirects to itself, so success, time-out and redirect loop can each be produced on
 * demand. The last tests replace the probes with lambdas that record their calls, which shows
 * where the check stops and which dialog follows.
 */
#include "app/connectivity_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace varnix {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback server answering every connection with `reply` (after reading the request), or
// holding the connection silent when `reply` is empty.
class LoopbackServer {
public:
    // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
    // returns, so a client may connect before the thread reaches accept. The thread starts in the
    // body, after the members it reads have been built.
    explicit LoopbackServer(std::string reply) : reply_(std::move(reply)), acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
        worker_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // Set before the wake-up connection: otherwise serve() could take that connection for a
        // client and block again, and the join would hang.
        stop_ = true;
        boost::system::error_code ignored;
        tcp::socket poke(context_);
        poke.connect(acceptor_.local_endpoint(), ignored);  // wakes the blocking accept
        worker_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + "/";
    }

private:
    void serve() {
        // Keeps silent connections open until the server ends. Dropping them would close the
        // connection, and the client would see an early end instead of a time-out.
        std::vector<tcp::socket> held;
        while (!stop_) {
            tcp::socket socket(context_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            if (error || stop_) break;
            if (reply_.empty()) {
                held.push_back(std::move(socket));
                continue;
            }
            asio::streambuf request;
            // A TLS client sends a handshake rather than a header block, so this normally waits
            // until that client gives up and closes.
            asio::read_until(socket, request, "\r\n\r\n", error);
            std::string reply = reply_;
            // The port is known only once the acceptor is bound, so the reply carries a
            // placeholder of six characters that is filled in here.
            if (const auto at = reply.find("{port}"); at != std::string::npos) reply.replace(at, 6, std::to_string(port()));
            asio::write(socket, asio::buffer(reply), error);
        }
    }

    std::string reply_;
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

const std::string SERVICE_UNAVAILABLE =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\nX-Port: {port}\r\n\r\nbusy";
// Each request gets this same answer, so a client that follows it goes round until its redirect
// cap stops it.
std::string redirect_to_self() {
    return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Yields a port that the system has just handed out and that no longer has a listener, so a
// connect to it is refused rather than left to time out.
int closed_port() {
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST(ConnectivitySocketProbe, ConnectsToAListenerAndRefusesTheRest) {
    // A silent server is enough here, because the probe only needs the TCP connection and sends
    // nothing.
    LoopbackServer listener("");
    EXPECT_TRUE(check_internet_socket("127.0.0.1", listener.port(), 2000ms));
    EXPECT_FALSE(check_internet_socket("127.0.0.1", closed_port(), 2000ms));
    EXPECT_FALSE(check_internet_socket("localhost", listener.port(), 2000ms));  // names are not looked up
    EXPECT_FALSE(check_internet_socket("127.0.0.1", 0, 2000ms));
}

TEST(ConnectivityWebProbe, AnyResponseCountsAndConnectionFailuresAnswerFalse) {
    LoopbackServer unavailable(SERVICE_UNAVAILABLE);
    EXPECT_TRUE(check_internet_http(unavailable.url("http"), 2000ms));
    // A peer that does not speak TLS never completes the handshake: unreachable, not an error.
    EXPECT_FALSE(check_internet_http(unavailable.url("https"), 2000ms));
    LoopbackServer silent("");
    // The server accepts but never replies, so this call uses up its whole limit; 300 ms keeps the
    // test short.
    EXPECT_FALSE(check_internet_http(silent.url("http"), 300ms));
    EXPECT_FALSE(check_internet_http("http://127.0.0.1:" + std::to_string(closed_port()) + "/", 2000ms));
}

TEST(ConnectivityWebProbe, RedirectLoopIsNeitherReachableNorUnreachable) {
    LoopbackServer loop(redirect_to_self());
    EXPECT_THROW(check_internet_http(loop.url("http"), 2000ms), ConnectivityRequestError);
}

TEST(ConnectivityPingProbe, OnlyAnIpLiteralIsPinged) {
    // "-f" would read as an option to ping, and the text with a semicolon would matter to a shell.
    // Both fail to parse as an address.
    for (const char* refused : {"localhost", "-f", "127.0.0.1; true", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(check_internet_ping(refused));
    }
    // Loopback only: whether ping may send here depends on the machine, but it must end in time.
    (void)check_internet_ping("127.0.0.1");
}

TEST(ConnectivityCheck, ProbesInOrderAndTheDialogThatFits) {
    struct Case {
        const char* name;
        int answering_probe;  // 0 ping, 1 socket, 2 http, 3 none, 4 http cannot tell
        bool expected;
        std::vector<int> probes_made;
        std::string_view dialog_title;
    };
    // For "socket answers", the ping fake records 0 and returns false, the socket fake records 1
    // and returns true, and the web fake must not run, hence {0, 1}. In the last row the web fake
    // throws, so the title is the connection-problem one although the same three probes ran.
    const Case cases[] = {
        {"ping answers", 0, true, {0}, ""},
        {"socket answers", 1, true, {0, 1}, ""},
        {"web answers", 2, true, {0, 1, 2}, ""},
        {"nothing answers", 3, false, {0, 1, 2}, CONNECTION_ERROR_TITLE},
        {"web cannot tell", 4, false, {0, 1, 2}, CONNECTION_PROBLEM_TITLE},
    };
    for (const Case& c : cases) {
        for (bool notify : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (notify ? " with dialogs" : " silent"));
            std::vector<int> made;
            std::vector<std::pair<std::string, std::string>> dialogs;
            ConnectivityProbes probes;
            probes.ping = [&] { made.push_back(0); return c.answering_probe == 0; };
            probes.socket = [&] { made.push_back(1); return c.answering_probe == 1; };
            probes.http = [&] {
                made.push_back(2);
                if (c.answering_probe == 4) throw ConnectivityRequestError("too many redirects");
                return c.answering_probe == 2;
            };
            ConnectionErrorNotifier notifier;
            if (notify) notifier = [&](std::string_view t, std::string_view m) { dialogs.emplace_back(t, m); };
            EXPECT_EQ(check_internet_connection(notifier, probes), c.expected);
            EXPECT_EQ(made, c.probes_made);
            // A run without a notifier must give the same result and probe order, with no dialog
            // recorded.
            if (notify && !c.dialog_title.empty()) {
                ASSERT_EQ(dialogs.size(), 1u);
                EXPECT_EQ(dialogs[0].first, c.dialog_title);
            } else {
                EXPECT_TRUE(dialogs.empty());
            }
        }
    }
}

TEST(ConnectivityCheck, OtherFailuresReachTheCaller) {
    ConnectivityProbes probes;
    probes.ping = [] { return false; };
    // The web probe keeps its real default, but the exception here leaves the check before it is
    // reached. Only ConnectivityRequestError is turned into a dialog.
    probes.socket = [] () -> bool { throw std::logic_error("broken probe"); };
    EXPECT_THROW(check_internet_connection(nullptr, probes), std::logic_error);
}

}  // namespace
}  // namespace varnix
