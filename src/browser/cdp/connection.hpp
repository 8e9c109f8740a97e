// One CDP connection to a browser: the registry of pending commands, the reading of the stream and
// the routing of events, plus the flat sessions attached to page targets.
//
// Thread-safety contract: every public operation may be called from any thread at once. One thread
// at a time reads the stream: a caller waiting for its reply reads it itself, and the connection's
// own thread (owned here) reads between calls. A reply is handed to the caller waiting for its id;
// an event goes to the listeners of its session (browser-level events to listeners of the empty
// session id). Listeners run on the connection's own thread only, never on a caller's, and must not
// wait for a reply themselves; a caller gets its reply only after the listeners have seen every
// event that came ahead of it. When the connection drops, every waiting command fails at once with
// PageDisconnectedError naming its method; later commands fail at once too. A command on a detached
// session fails at once with TargetNotFoundError. Set VARNIX_CDP_DEBUG=1 to print every message sent
// and received on stderr.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "browser/cdp/transport.hpp"

namespace varnix::cdp {

using Json = nlohmann::json;

inline constexpr std::chrono::milliseconds DEFAULT_COMMAND_TIMEOUT{30000};

// Called on the connection's own thread with the event's method and params.
using EventListener = std::function<void(const std::string& method, const Json& params)>;

// What the calling thread has sent on every connection so far and how long it waited for the
// replies, by method: a caller that measures an interval reads it at both ends to tell the page's
// round trips from its own work. Commands sent and never awaited (a release) count as sent only.
//
// Thread safety: one tally per thread; nothing is shared.
struct CommandTally {
    struct Method {
        long sent = 0;
        long awaited = 0;
        double waited_seconds = 0;
    };
    std::map<std::string, Method, std::less<>> methods;
};
CommandTally& command_tally();

class Connection;
class Session;

namespace detail {
struct PendingCommand;
struct ConnectionCore;
}  // namespace detail

// A command sent and not yet answered; wait() gives its result or throws. Waiting twice is an error.
class PendingReply {
public:
    PendingReply() = default;
    PendingReply(PendingReply&&) noexcept;
    PendingReply& operator=(PendingReply&&) noexcept;
    ~PendingReply();
    // The command's `result` object. Throws ProtocolError (an error reply), WaitTimeoutError (no
    // reply by the deadline taken at send time), PageDisconnectedError, TargetNotFoundError.
    Json wait();

private:
    friend class Connection;
    friend class Session;
    PendingReply(std::shared_ptr<detail::ConnectionCore> core,
                 std::shared_ptr<detail::PendingCommand> pending);
    std::shared_ptr<detail::ConnectionCore> core_;
    std::shared_ptr<detail::PendingCommand> pending_;
};

class Connection {
public:
    // Takes the transport and starts the connection's own thread.
    explicit Connection(std::unique_ptr<Transport> transport);
    // Closes the transport, fails what is pending and joins the connection's thread.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `method` with `params` (an object) on `session_id` ("" = the browser) and waits for the
    // reply up to `timeout`; gives the reply's `result`.
    Json send(std::string_view method, Json params = Json::object(),
              std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT,
              std::string_view session_id = {});
    // Sends without waiting, so independent commands go back to back and are awaited together.
    PendingReply send_async(std::string_view method, Json params = Json::object(),
                            std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT,
                            std::string_view session_id = {});

    // Listener for the events of `session_id` ("" = browser-level events); returns its id.
    std::uint64_t add_listener(std::string_view session_id, EventListener listener);
    void remove_listener(std::uint64_t listener_id);

    // Attaches to a target as a flat session (Target.attachToTarget with flatten).
    // Throws TargetNotFoundError when the target does not exist.
    std::shared_ptr<Session> attach(const std::string& target_id,
                                    std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT);

    bool is_connected() const;
    // Why the connection ended ("" while connected).
    std::string close_reason() const;
    // Ends the connection: pending commands fail with PageDisconnectedError.
    void close();

private:
    friend class Session;
    std::shared_ptr<detail::ConnectionCore> core_;
};

// A flat session on one target. Commands and events carry its session id over the one connection.
class Session {
public:
    const std::string& session_id() const { return session_id_; }
    const std::string& target_id() const { return target_id_; }

    Json send(std::string_view method, Json params = Json::object(),
              std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT);
    PendingReply send_async(std::string_view method, Json params = Json::object(),
                            std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT);
    std::uint64_t add_listener(EventListener listener);
    void remove_listener(std::uint64_t listener_id);

    // False once the browser reported the session detached or the target destroyed.
    bool is_attached() const;

    Session(std::shared_ptr<detail::ConnectionCore> core, std::string target_id,
            std::string session_id);

private:
    std::shared_ptr<detail::ConnectionCore> core_;
    std::string target_id_;
    std::string session_id_;
};

}  // namespace varnix::cdp
