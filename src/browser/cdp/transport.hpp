// The narrow transport under a CDP connection: send one text message, receive one, close.
//
// Thread-safety contract: send() and close() may be called from any thread at any time;
// receive() is called by one thread only (the connection's reader). close() unblocks a waiting
// receive(). The connection above knows nothing of sockets, so tests drive it with a fake.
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
    virtual ~Transport() = default;
    // Queues one text message. Throws PageDisconnectedError once the transport is closed.
    virtual void send(std::string text) = 0;
    // Blocks for the next text message; nullopt once the transport is closed or the peer went away.
    // `reason` (when given) receives why the stream ended.
    virtual std::optional<std::string> receive(std::string* reason = nullptr) = 0;
    // Ends the stream; idempotent.
    virtual void close() = 0;
};

// A WebSocket to ws://host:port/path over Boost.Beast. Throws ConnectError when the TCP connect or
// the handshake fails or does not finish within `timeout`.
std::unique_ptr<Transport> connect_websocket(const std::string& host, std::uint16_t port,
                                             const std::string& path,
                                             std::chrono::milliseconds timeout);

}  // namespace varnix::cdp
