// Internal to the CDP client: the shared state behind Connection, Session and PendingReply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "browser/cdp/connection.hpp"

namespace varnix::cdp::detail {

struct PendingCommand {
    std::int64_t id = 0;
    std::string method;
    std::string session_id;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds timeout{0};
    // Each command has its own lock, so the reader wakes exactly its caller and the caller never
    // waits for the connection's lock to read its reply. result/error are written before done is
    // set and read only after done is seen.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;  // guarded by done_mutex
    bool lead = false;  // guarded by done_mutex: its waiter was handed the reading of the stream
    Json result;
    std::exception_ptr error;
};

// Who reads the stream: one thread at a time holds the reading. A caller waiting for its reply
// takes it when it is free, or asks the connection's own thread to hand it over, and so reads its
// reply itself instead of being woken by another thread. Between calls the connection's thread
// reads, so events keep flowing. Listeners run on the connection's thread only: events that a caller
// reads are queued for it, and a reply read behind queued events is queued too, so a caller never
// sees its reply before the listeners have seen every event that came ahead of it.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    explicit ConnectionCore(std::unique_ptr<Transport> transport);

    void start();
    std::shared_ptr<PendingCommand> send(std::string_view method, Json params,
                                         std::chrono::milliseconds timeout,
                                         std::string_view session_id);
    Json wait(const std::shared_ptr<PendingCommand>& pending);
    void abandon(const std::shared_ptr<PendingCommand>& pending);
    void close();
    void join();
    bool session_attached(const std::string& session_id) const;
    void register_session(const std::string& session_id);

    std::uint64_t add_listener(std::string session_id, EventListener listener);
    void remove_listener(std::uint64_t id);

    bool connected() const;
    std::string reason() const;

    const bool debug;
    std::unique_ptr<Transport> transport;

private:
    struct Delivery {
        std::shared_ptr<PendingCommand> reply;  // set: complete it; else dispatch the event
        std::string session_id;
        std::string method;
        Json params;
    };

    void background_loop();
    // Reads on the caller's thread until its reply is read, it is done, its deadline or the end.
    void lead(PendingCommand& pending);
    // The reader gives up the reading: to a caller still waiting, else back to the connection's
    // thread. Holds mutex_.
    void hand_over_locked();
    // Offers the reading to a caller still waiting for its reply; false when none is. Holds mutex_.
    bool offer_reading_locked();
    // Marks a command answered (result or error already set) and wakes its waiter.
    static void complete(PendingCommand& pending);
    static bool is_done(PendingCommand& pending);
    // Handles one message read on the connection's thread (`background`) or a caller's; gives the
    // command whose reply it was, if any.
    PendingCommand* handle_message(const std::string& text, bool background);
    void end_connection(std::string why);
    void fail_session(const std::string& session_id, const std::string& why);
    void dispatch(const std::string& session_id, const std::string& method, const Json& params);

    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, std::shared_ptr<PendingCommand>> pending_;  // guarded
    std::unordered_map<std::string, bool> sessions_;                              // guarded: attached?
    bool connected_ = true;                                                       // guarded
    std::string reason_;                                                          // guarded
    std::atomic<std::int64_t> next_id_{1};

    bool reading_ = false;                                // guarded: a thread holds the reading
    bool background_reading_ = false;                     // guarded: ... and it is ours
    std::vector<std::shared_ptr<PendingCommand>> waiters_;  // guarded: callers inside wait()
    std::deque<Delivery> deliveries_;                     // guarded: read by callers, not yet handled
    bool delivering_ = false;                             // guarded: one is being handled right now
    std::condition_variable background_cv_;

    // Held while listeners run, so a removed listener is never called after removal returns.
    std::recursive_mutex listeners_mutex_;
    std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<EventListener>>> listeners_;
    std::uint64_t next_listener_ = 1;

    std::thread reader_;
    std::once_flag join_once_;
};

}  // namespace varnix::cdp::detail
