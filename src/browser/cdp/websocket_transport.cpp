// The WebSocket transport, and the free-port probe (it needs a socket too).
// Beast does the TCP connect and the HTTP upgrade. After it the frames are ours in both directions:
// send() frames the message (a masked client text frame) and writes it on the socket straight from
// the calling thread, and receive_until() reads frames off the socket on whichever thread the
// connection lets read, so neither direction costs a hand-over to another thread. One write lock
// orders every frame on the wire, pongs and the closing reply included, against the socket's close.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/errors.hpp"
#include "browser/cdp/socket_transport.hpp"
#include "browser/cdp/transport.hpp"

namespace varnix::cdp {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Caps one frame and also the running total of a fragmented message; exactly 512 MB still passes.
constexpr std::uint64_t MAX_WEBSOCKET_MESSAGE = 512ull * 1024ull * 1024ull;
constexpr char WEBSOCKET_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The output size is exact because base64 writes 4 characters for each started group of 3 bytes:
// 16 bytes give 4 * (18 / 3) = 24, 20 bytes give 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a
// NUL behind the text, which lands on the string's own terminator.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Computes the Sec-WebSocket-Accept value the server has to answer with. The key goes into the
// hash as its base64 text, not as the 16 bytes behind it.
std::string expected_accept(const std::string& key) {
    const std::string joined = key + WEBSOCKET_GUID;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64(digest, sizeof digest);
}

class WebSocketTransport final : public detail::SocketTransport {
public:
    WebSocketTransport()
        : SocketTransport("the WebSocket is closed", "the browser closed the connection"), stream_(ioc_) {}

    // Has to finish before the first send or receive. It drives ioc_ on the calling thread, once
    // for the connect and once for the handshake. Each phase gets the full timeout, so the call
    // can last about twice that long.
    void open(const std::string& host, std::uint16_t port, const std::string& path,
              std::chrono::milliseconds timeout) {
        boost::system::error_code ec;
        // Parses a numeric address and does no name lookup, so "localhost" is refused here.
        const auto address = net::ip::make_address(host, ec);
        if (ec) throw ConnectError(tolka("not an IP address: " + host));
        const tcp::endpoint endpoint(address, port);
        const std::string where = host + ":" + std::to_string(port);

        stream_.expires_after(timeout);
        // A placeholder error: unless the handler runs and overwrites it, the attempt counts as
        // failed.
        boost::system::error_code result = net::error::would_block;
        stream_.async_connect(endpoint, [&](const boost::system::error_code& e) { result = e; });
        ioc_.run();
        // run() leaves the context stopped once its work is done. Without the restart the
        // handshake's run() would return at once and do nothing.
        ioc_.restart();
        if (result) throw ConnectError(tolka("cannot connect to " + where + ": " + result.message()));
        // Lets small frames leave without waiting for earlier ones to be acknowledged. The result
        // is not checked, since a refusal costs latency and not correctness.
        stream_.socket().set_option(tcp::no_delay(true), ec);

        unsigned char nonce[16];
        // mask_source_ is used without write_mutex_ here, which holds as long as no other thread
        // has the transport before open() returns.
        for (auto& b : nonce) b = static_cast<unsigned char>(mask_source_());
        const std::string key = base64(nonce, sizeof nonce);
        http::request<http::empty_body> request{http::verb::get, path, 11};
        request.set(http::field::host, where);
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::sec_websocket_key, key);
        request.set(http::field::sec_websocket_version, "13");
        http::response<http::string_body> response;
        beast::flat_buffer buffer;
        stream_.expires_after(timeout);
        result = net::error::would_block;
        // The read starts from the write's handler, so one run() and one deadline cover both the
        // request and its answer.
        http::async_write(stream_, request, [&](const boost::system::error_code& e, std::size_t) {
            if (e) {
                result = e;
                return;
            }
            http::async_read(stream_, buffer, response,
                             [&](const boost::system::error_code& r, std::size_t) { result = r; });
        });
        ioc_.run();
        ioc_.restart();
        const std::string failed = "WebSocket handshake with " + where + path + " failed: ";
        if (result) throw ConnectError(tolka(failed + result.message()));
        if (response.result() != http::status::switching_protocols) {
            throw ConnectError(tolka(failed + "the endpoint answered " +
                                     std::to_string(response.result_int())));
        }
        // The accept value ties the answer to this request's key. It is compared exactly because
        // base64 is case-sensitive, while the upgrade token may come in any case.
        if (!beast::iequals(response[http::field::upgrade], "websocket") ||
            response[http::field::sec_websocket_accept] != expected_accept(key)) {
            throw ConnectError(tolka(failed + "the endpoint did not accept the upgrade"));
        }
        stream_.expires_never();
        // Bytes that came in behind the upgrade answer are the first frames.
        const auto rest = buffer.data();
        inbox_.assign(static_cast<const char*>(rest.data()), rest.size());

        stream_.socket().non_blocking(true, ec);
        if (ec) throw ConnectError(tolka(failed + ec.message()));
        adopt_socket(stream_.socket().native_handle(), false);  // the stream closes it
    }

    // Uses the error-code form of close so that nothing is thrown out of the destructor.
    ~WebSocketTransport() override {
        boost::system::error_code ec;
        stream_.socket().close(ec);
    }

    // The open check and the write share one hold of the lock, so frames from several threads
    // cannot interleave and a close under the same lock cannot slip in between.
    void send(std::string text) override {
        std::lock_guard lock(write_mutex_);
        require_open_locked();
        if (!write_frame_locked(0x1, text)) fail_write_locked();
    }

private:
    // Takes frames off the inbox until a whole message is in `r` (true) or more bytes are needed.
    // Control frames are answered here; a protocol fault ends the stream.
    bool take_message(Received& r) {
        // Each pass parses one frame from read_pos_. The bytes 0x81 0x05 "hello" read as final,
        // opcode 1, length 5 and header 2, so the frame is taken once 7 bytes are there.
        while (true) {
            const std::size_t avail = inbox_.size() - read_pos_;
            const auto* p = reinterpret_cast<const unsigned char*>(inbox_.data() + read_pos_);
            if (avail < 2) break;
            const bool fin = (p[0] & 0x80) != 0;
            const int opcode = p[0] & 0x0f;
            const bool masked = (p[1] & 0x80) != 0;
            std::uint64_t length = p[1] & 0x7f;
            std::size_t header = 2;
            // 126 and 127 are markers for a big-endian length in the next 2 or 8 bytes: 126
            // followed by 0x01 0x2c means 256 + 44 = 300.
            if (length == 126) {
                if (avail < 4) break;
                length = (std::uint64_t{p[2]} << 8) | p[3];
                header = 4;
            } else if (length == 127) {
                if (avail < 10) break;
                length = 0;
                for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
                header = 10;
            }
            // Decided from the header, before any wait for the payload. The first test also keeps
            // the sum in the second from wrapping around with a huge 64-bit length.
            if (length > MAX_WEBSOCKET_MESSAGE || partial_.size() + length > MAX_WEBSOCKET_MESSAGE) {
                finish("a message from the browser is larger than 512 MB");
                return false;
            }
            const std::size_t key_at = header;
            if (masked) header += 4;
            // read_pos_ has not moved yet, so an incomplete frame is parsed again from its first
            // byte when more data is in.
            if (avail < header + length) break;
            std::string payload(inbox_.data() + read_pos_ + header, static_cast<std::size_t>(length));
            if (masked) {
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(p[key_at + (i & 3)]);
            }
            // Consumed before the opcode is looked at, so every branch below can leave without
            // stepping over the frame itself.
            read_pos_ += header + static_cast<std::size_t>(length);
            if (opcode == 0x8) {
                answer_close(payload);
                return false;
            }
            if (opcode == 0x9) {
                // A ping may arrive between two fragments, so the answer leaves partial_ and
                // in_message_ alone. closed() is asked under the lock because another thread may
                // have closed the transport meanwhile.
                std::lock_guard lock(write_mutex_);
                if (!closed()) write_frame_locked(0xA, payload);
                continue;
            }
            if (opcode == 0xA) continue;
            // A continuation (0) needs a started message; text (1) or binary (2) must not arrive
            // inside one; higher data opcodes are refused. A second text frame before the last
            // fragment of the first is therefore malformed.
            if (opcode == 0x0 ? !in_message_ : (opcode > 0x2 || in_message_)) {
                finish("the browser sent a malformed WebSocket frame");
                return false;
            }
            // "hel" without the final bit and then a final continuation "lo" give "hello": the
            // first is stored here, the second completes the message below.
            if (!fin) {
                partial_ += payload;
                in_message_ = true;
                continue;
            }
            if (in_message_) {
                partial_ += payload;
                r.message = std::move(partial_);
                // A moved-from string has no specified content, so it is emptied explicitly before
                // the next fragmented message.
                partial_.clear();
                in_message_ = false;
            } else {
                r.message = std::move(payload);
            }
            // One message per call; frames behind it stay in the inbox for the next call.
            break;
        }
        // Drop what is consumed once it is most of the buffer, so the inbox does not only grow.
        if (read_pos_ > 0 && (read_pos_ == inbox_.size() || read_pos_ > READ_CHUNK)) {
            // Erasing shifts all the bytes that remain. Waiting until the inbox is used up or more
            // than READ_CHUNK is consumed avoids that shift after each small frame.
            inbox_.erase(0, read_pos_);
            read_pos_ = 0;
        }
        return r.message.has_value();
    }

    // The payload starts with a big-endian status code, then an optional reason. 0x03 0xe8 "bye"
    // gives 3 * 256 + 232 = 1000, so the text ends in "(1000: bye)". A payload under 2 bytes adds
    // nothing.
    void answer_close(const std::string& payload) {
        std::string why = "the browser closed the WebSocket";
        if (payload.size() >= 2) {
            const int code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
            why += " (" + std::to_string(code) + (payload.size() > 2 ? ": " + payload.substr(2) : "") + ")";
        }
        {
            // The reply echoes the status code without the reason and has to go out before
            // finish() ends the stream. An empty payload gets an empty reply.
            std::lock_guard lock(write_mutex_);
            if (!closed()) write_frame_locked(0x8, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
        }
        finish(why);
    }

    // One final, masked frame (RFC 6455 5.2) written whole; the caller holds write_mutex_.
    bool write_frame_locked(int opcode, const std::string& text) {
        const std::size_t n = text.size();
        // clear() keeps the capacity in practice, so later frames of similar size need no new
        // allocation.
        frame_.clear();
        frame_.push_back(static_cast<char>(0x80 | opcode));
        // The shortest length form that fits is used: 125 goes into the second byte itself, 300
        // becomes 0xfe 0x01 0x2c, and 65536 takes the 8-byte form.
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
        // A new key for each frame. The same four bytes are sent and used for the XOR, so the
        // host's byte order does not matter.
        const std::uint32_t key = mask_source_();
        char mask[4];
        std::memcpy(mask, &key, 4);
        frame_.append(mask, 4);
        const std::size_t start = frame_.size();
        frame_.append(text);
        // Masks the copy inside frame_, so the caller's text stays as it was and header and
        // payload go out as one buffer.
        for (std::size_t i = 0; i < n; ++i) frame_[start + i] ^= mask[i & 3];
        return write_all_locked(frame_.data(), frame_.size());
    }

    // Declared before stream_, which is built on it and has to be destroyed first.
    net::io_context ioc_{1};
    beast::tcp_stream stream_;
    std::string frame_;                                 // guarded by write_mutex_
    std::mt19937 mask_source_{std::random_device{}()};  // guarded by write_mutex_ once open
    // Owned by the thread inside receive_until (one at a time).
    std::string partial_;
    // A separate flag, because partial_ is also empty after an empty first fragment.
    bool in_message_ = false;
};

}  // namespace

// The transport handed back is already open; if open() throws, the half-made one is destroyed on
// the way out.
std::unique_ptr<Transport> connect_websocket(const std::string& host, std::uint16_t port,
                                             const std::string& path,
                                             std::chrono::milliseconds timeout) {
    auto transport = std::make_unique<WebSocketTransport>();
    transport->open(host, port, path, timeout);
    return transport;
}

}  // namespace varnix::cdp

namespace varnix::cdp {

// Binding to port 0 makes the system pick an unused port. It is held only until the acceptor
// closes, so the number is not a reservation and should be used soon.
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
