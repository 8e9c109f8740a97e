// The Boost.Beast WebSocket transport, and the free-port probe (it needs a socket too).
// All socket work runs on the thread inside receive(): send() posts the message to that thread and
// close() posts the shutdown, so the stream is only ever touched by one thread and no write races
// a read.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/errors.hpp"
#include "browser/cdp/transport.hpp"

namespace varnix::cdp {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string tolka(const std::string& text) { return std::string(LAYER_NAME) + ": " + text; }

class WebSocketTransport final : public Transport {
public:
    WebSocketTransport() : ws_(net::make_strand(ioc_)) {}

    void open(const std::string& host, std::uint16_t port, const std::string& path,
              std::chrono::milliseconds timeout) {
        boost::system::error_code ec;
        const auto address = net::ip::make_address(host, ec);
        if (ec) throw ConnectError(tolka("not an IP address: " + host));
        const tcp::endpoint endpoint(address, port);
        const std::string where = host + ":" + std::to_string(port);

        auto& stream = beast::get_lowest_layer(ws_);
        stream.expires_after(timeout);
        boost::system::error_code result = net::error::would_block;
        stream.async_connect(endpoint, [&](const boost::system::error_code& e) { result = e; });
        ioc_.run();
        ioc_.restart();
        if (result) throw ConnectError(tolka("cannot connect to " + where + ": " + result.message()));
        stream.socket().set_option(tcp::no_delay(true), ec);

        stream.expires_after(timeout);
        result = net::error::would_block;
        ws_.async_handshake(where, path, [&](const boost::system::error_code& e) { result = e; });
        ioc_.run();
        ioc_.restart();
        if (result) {
            throw ConnectError(tolka("WebSocket handshake with " + where + path + " failed: " +
                                     result.message()));
        }
        stream.expires_never();
        ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                        websocket::stream_base::none(), false});
        ws_.read_message_max(512u * 1024u * 1024u);
        ws_.text(true);
    }

    ~WebSocketTransport() override {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    void send(std::string text) override {
        if (closed_.load()) throw PageDisconnectedError(tolka("the WebSocket is closed"));
        net::post(ws_.get_executor(), [this, t = std::move(text)]() mutable {
            outbox_.push_back(std::move(t));
            if (!writing_) write_next();
        });
    }

    std::optional<std::string> receive(std::string* reason) override {
        if (closed_.load() && !read_error_.empty()) {
            if (reason) *reason = read_error_;
            return std::nullopt;
        }
        bool done = false;
        std::optional<std::string> message;
        ws_.async_read(buffer_, [&](const boost::system::error_code& ec, std::size_t) {
            done = true;
            if (ec) {
                read_error_ = ec == net::error::operation_aborted && !close_reason_.empty()
                                  ? close_reason_
                                  : ec.message();
                closed_.store(true);
                return;
            }
            message = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
        });
        while (!done) {
            if (ioc_.stopped()) ioc_.restart();
            ioc_.run_one();
        }
        if (!message) {
            shutdown_socket();
            if (reason) *reason = read_error_;
        }
        return message;
    }

    void close() override {
        if (closed_.exchange(true)) return;
        net::post(ws_.get_executor(), [this] {
            if (close_reason_.empty()) close_reason_ = "closed by the client";
            shutdown_socket();
        });
    }

private:
    void write_next() {
        if (outbox_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        ws_.async_write(net::buffer(outbox_.front()),
                        [this](const boost::system::error_code& ec, std::size_t) {
                            outbox_.pop_front();
                            if (ec) {
                                close_reason_ = "write failed: " + ec.message();
                                closed_.store(true);
                                shutdown_socket();
                                outbox_.clear();
                                writing_ = false;
                                return;
                            }
                            write_next();
                        });
    }

    void shutdown_socket() {
        boost::system::error_code ec;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    net::io_context ioc_{1};
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;  // io thread only
    bool writing_ = false;            // io thread only
    std::string close_reason_;        // io thread only
    std::string read_error_;          // reader thread only
    std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Transport> connect_websocket(const std::string& host, std::uint16_t port,
                                             const std::string& path,
                                             std::chrono::milliseconds timeout) {
    auto transport = std::make_unique<WebSocketTransport>();
    transport->open(host, port, path, timeout);
    return transport;
}

}  // namespace varnix::cdp

namespace varnix::cdp {

std::uint16_t free_local_port() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) throw std::system_error(ec, "cannot bind 127.0.0.1:0");
    const auto port = acceptor.local_endpoint().port();
    acceptor.close(ec);
    return port;
}

}  // namespace varnix::cdp
