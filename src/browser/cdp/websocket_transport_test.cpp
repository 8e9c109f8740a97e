// The WebSocket transport against a Beast WebSocket server in the test: frames the browser may send
// that a plain page round trip never shows (fragments, pings, long lengths, the closing handshake),
// and the early returns the connection relies on.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "browser/cdp/errors.hpp"
#include "browser/cdp/transport.hpp"

namespace varnix::cdp {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// One connection served on 127.0.0.1 by `script`, on its own thread.
class OneShotServer {
public:
    // The acceptor is bound and listening before the thread starts, so port() is valid and a
    // client can connect as soon as the constructor returns.
    explicit OneShotServer(std::function<void(websocket::stream<tcp::socket>&)> script)
        : acceptor_(ioc_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                // Takes a single connection; the accept() on the next line then answers its HTTP
                // upgrade.
                websocket::stream<tcp::socket> ws(acceptor_.accept());
                ws.accept();
                script(ws);
            } catch (const std::exception& e) {
                // Written on the server thread without a lock, so a test may read it only after
                // join().
                failure = e.what();
            }
        });
    }
    ~OneShotServer() {
        // A test that has already called join() leaves nothing to join here.
        if (thread_.joinable()) thread_.join();
    }
    void join() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string failure;

private:
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Reading also handles control frames that arrive first, which is what lets the control callback
// run.
std::string read_text(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

TEST(WebSocketTransport, FragmentsPingsLongMessagesAndTheClosingHandshake) {
    const std::string long_text(300000, 'x');
    std::atomic<bool> pong_seen{false};
    std::string server_got;
    OneShotServer server([&](websocket::stream<tcp::socket>& ws) {
        ws.text(true);
        // false leaves the message unfinished, so the client gets "hel" as a first fragment and
        // "lo" as the final one.
        ws.write_some(false, net::buffer(std::string("hel")));
        ws.write_some(true, net::buffer(std::string("lo")));
        // Beast calls this from within a read on the stream, so the pong is noted during
        // read_text() below.
        ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong && payload == "p1") pong_seen = true;
        });
        ws.ping("p1");
        ws.write(net::buffer(long_text));
        server_got = read_text(ws);  // the pong comes in ahead of it
        // Sends the close frame and waits for the client's reply; an error on the way would throw
        // and end up in `failure`.
        ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
    });
    auto t = connect_websocket("127.0.0.1", server.port(), "/devtools/browser/x", 5s);
    EXPECT_EQ(t->receive(), "hello");
    // The ping lies ahead of the long text, so this call answers it before it returns the message.
    // The pong is thus on the wire before "ack".
    const auto big = t->receive();
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size(), long_text.size());
    t->send("ack");
    std::string why;
    // The close frame arrives as the end of the stream, with its code and reason in `why`.
    EXPECT_FALSE(t->receive(&why).has_value());
    EXPECT_NE(why.find("1000"), std::string::npos) << why;
    EXPECT_NE(why.find("bye"), std::string::npos) << why;
    EXPECT_THROW(t->send("after the end"), PageDisconnectedError);
    // The join has to come before the checks: server_got and failure are plain strings written by
    // the server thread.
    server.join();
    EXPECT_EQ(server.failure, "");  // our closing reply completed the server's close
    EXPECT_EQ(server_got, "ack");
    EXPECT_TRUE(pong_seen);
}

TEST(WebSocketTransport, ReceiveReturnsEarlyOnItsDeadlineOnInterruptAndOnClose) {
    std::atomic<bool> done{false};
    OneShotServer server([&](websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        // The error-code form returns when the client disconnects instead of throwing, so `done`
        // is reached.
        ws.read(buffer, ec);  // until the client goes away
        done = true;
    });
    auto t = connect_websocket("127.0.0.1", server.port(), "/", 5s);

    const auto start = std::chrono::steady_clock::now();
    // The server sends nothing, so the deadline alone ends this wait, with neither a message nor
    // an end.
    auto r = t->receive_until(start + 60ms);
    EXPECT_FALSE(r.message || r.ended);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    // An interrupt before the wait is kept for it.
    t->interrupt();
    // With no deadline in reach, a lost interrupt would show as a hang here.
    r = t->receive_until(std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(r.message || r.ended);

    // The 50 ms pause lets the main thread get into its wait first, so this interrupt has to wake
    // a receive in progress.
    std::thread other([&] {
        std::this_thread::sleep_for(50ms);
        t->interrupt();
    });
    r = t->receive_until(std::chrono::steady_clock::time_point::max());
    other.join();
    EXPECT_FALSE(r.message || r.ended);

    // The same timing with close(): the waiting receive reports an end, where an interrupt
    // reported none.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        t->close();
    });
    r = t->receive_until(std::chrono::steady_clock::time_point::max());
    closer.join();
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.reason, "closed by the client");
    // The join returns because the close also ended the server's read.
    server.join();
    EXPECT_TRUE(done);
}

// Uses a bare TCP server, since a Beast WebSocket stream would accept the upgrade.
TEST(WebSocketTransport, AnEndpointThatRefusesTheUpgradeIsAConnectError) {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    std::thread server([&] {
        tcp::socket s = acceptor.accept();
        boost::system::error_code ec;
        std::string request;
        // Reads up to the blank line that ends the request headers before it answers.
        net::read_until(s, net::dynamic_buffer(request), "\r\n\r\n", ec);
        net::write(s, net::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")), ec);
    });
    try {
        connect_websocket("127.0.0.1", acceptor.local_endpoint().port(), "/devtools/browser/x", 5s);
        ADD_FAILURE() << "connected";
    } catch (const ConnectError& e) {
        // The status code has to reach the message, so a wrong endpoint can be told from a failed
        // connect.
        EXPECT_NE(std::string(e.what()).find("answered 404"), std::string::npos) << e.what();
    }
    server.join();
}

}  // namespace
}  // namespace varnix::cdp
