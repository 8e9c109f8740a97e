// The narrow transport under a CDP connection: send one text message, receive one, close.
//
// Thread-safety contract: send(), interrupt() and close() may be called from any thread at any
// time. receive_until() is called by one thread at a time, though not always the same one: the
// connection lets a caller waiting for its reply read the stream itself, so the reply reaches it
// without a hand-over from another thread. close() and interrupt() end a waiting receive_until()
// early. The connection above knows nothing of sockets, so tests drive it with a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnix::cdp {

class Transport {
public:
    struct Received {
        std::optional<std::string> message;  // set when a message arrived
        bool ended = false;                  // the stream is over; `reason` says why
        std::string reason;
    };

    virtual ~Transport() = default;
    // Queues one text message. Throws PageDisconnectedError once the transport is closed.
    virtual void send(std::string text) = 0;
    // Waits for the next text message up to `deadline`. Gives neither a message nor the end when
    // the deadline passed or interrupt() was called.
    virtual Received receive_until(std::chrono::steady_clock::time_point deadline) = 0;
    // Makes the current (or, when none waits, the next) receive_until() return early.
    virtual void interrupt() = 0;
    // Ends the stream; idempotent.
    virtual void close() = 0;

    // Blocks for the next text message; nullopt once the stream ended (`reason` says why).
    std::optional<std::string> receive(std::string* reason = nullptr) {
        while (true) {
            Received r = receive_until(std::chrono::steady_clock::time_point::max());
            if (r.message) return std::move(r.message);
            if (r.ended) {
                if (reason) *reason = std::move(r.reason);
                return std::nullopt;
            }
        }
    }
};

// A WebSocket to ws://host:port/path (handshake over Boost.Beast's HTTP). Throws ConnectError when
// the TCP connect or the handshake fails or does not finish within `timeout`.
std::unique_ptr<Transport> connect_websocket(const std::string& host, std::uint16_t port,
                                             const std::string& path,
                                             std::chrono::milliseconds timeout);

// The protocol over a local stream socket whose other end the browser holds as its descriptors 3
// (it reads) and 4 (it writes), started with --remote-debugging-pipe: each message ends with a NUL
// byte. Takes `fd` (made non-blocking here) and closes it with the transport.
std::unique_ptr<Transport> pipe_transport(int fd);

}  // namespace varnix::cdp
