// The Boost.Beast WebSocket transport, and the free-port probe (it needs a socket too).
// Beast does the handshake and every read, on the thread inside receive(). Writes do not go
// through Beast: send() frames the message itself (a masked client text frame) and writes it on the
// socket straight from the calling thread, under a write lock, so a command costs no hand-over to
// another thread before it reaches the browser. Reads and writes use the two directions of the
// socket independently; the lock also orders writes against the socket's close.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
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

constexpr std::chrono::seconds WRITE_STALL{10};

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
        fd_ = stream.socket().native_handle();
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
        std::lock_guard lock(write_mutex_);
        if (closed_.load() || fd_ < 0) throw PageDisconnectedError(tolka("the WebSocket is closed"));
        frame_text(text);
        if (!write_all(frame_.data(), frame_.size())) {
            const std::string why = std::strerror(errno);
            closed_.store(true);
            ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end and fails what waits
            throw PageDisconnectedError(tolka("write failed: " + why));
        }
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
    // One final, masked text frame (RFC 6455 5.2) into frame_; the caller holds write_mutex_.
    void frame_text(const std::string& text) {
        const std::size_t n = text.size();
        frame_.clear();
        frame_.push_back(static_cast<char>(0x81));  // FIN, text
        if (n < 126) {
            frame_.push_back(static_cast<char>(0x80 | n));
        } else if (n <= 0xffff) {
            frame_.push_back(static_cast<char>(0x80 | 126));
            frame_.push_back(static_cast<char>(n >> 8));
            frame_.push_back(static_cast<char>(n & 0xff));
        } else {
            frame_.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) frame_.push_back(static_cast<char>((n >> shift) & 0xff));
        }
        const std::uint32_t key = mask_source_();
        char mask[4];
        std::memcpy(mask, &key, 4);
        frame_.append(mask, 4);
        const std::size_t start = frame_.size();
        frame_.append(text);
        for (std::size_t i = 0; i < n; ++i) frame_[start + i] ^= mask[i & 3];
    }

    // False when the socket fails, or stays full for WRITE_STALL (a browser that stopped reading),
    // so a sender never hangs on a stuck peer.
    bool write_all(const char* data, std::size_t size) {
        const auto give_up = std::chrono::steady_clock::now() + WRITE_STALL;
        while (size > 0) {
            const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (sent > 0) {
                data += sent;
                size -= static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (std::chrono::steady_clock::now() >= give_up) {
                    errno = ETIMEDOUT;
                    return false;
                }
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        return true;
    }

    void shutdown_socket() {
        std::lock_guard lock(write_mutex_);
        boost::system::error_code ec;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        fd_ = -1;
    }

    net::io_context ioc_{1};
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::mutex write_mutex_;
    int fd_ = -1;                                       // guarded by write_mutex_ once open
    std::string frame_;                                 // guarded by write_mutex_
    std::mt19937 mask_source_{std::random_device{}()};  // guarded by write_mutex_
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
