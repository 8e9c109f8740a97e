/*
 * Carries commands, replies and events of the DevTools protocol between calling threads and one
 * transport. A send registers a command under its id and writes it; a wait returns its reply or
 * throws its error. One thread reads the stream at a time, a waiting caller or the connection's
 * own thread, and reading_ marks that role as taken. Listeners run only on the connection's
 * thread: events that a caller reads are queued for it, and so are replies read behind them, which
 * keeps the order. Where both locks are needed, mutex_ is taken before a command's done_mutex.
 */
#include "browser/cdp/connection.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "browser/cdp/connection_core.hpp"
#include "browser/cdp/errors.hpp"

namespace varnix::cdp {

namespace {

bool debug_enabled() {
    const char* v = std::getenv("VARNIX_CDP_DEBUG");
    return v != nullptr && v[0] != '\0' && std::string(v) != "0";
}

// A text field of a message, or `fallback` when it is absent or not text: a malformed message
// must not throw on the reading thread.
std::string text_field(const Json& object, const char* key, const char* fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

ProtocolError error_reply(const std::string& method, const Json& error) {
    std::string full = tolka(method + " failed: " + text_field(error, "message", "unknown error"));
    const std::string data = text_field(error, "data", "");
    if (!data.empty()) full += " (" + data + ")";
    int code = 0;
    if (error.is_object()) {
        if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) code = c->get<int>();
    }
    return ProtocolError(full, code);
}

// Reads four hex digits: 00e9 gives 0, 0, 14, then 14 * 16 + 9 = 233. False when the text ends too
// soon or a character is no hex digit; code is then not to be used.
bool hex4(const std::string& text, std::size_t at, unsigned& code) {
    if (at + 4 > text.size()) return false;
    code = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        code = code * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// The browser writes a lone UTF-16 surrogate of a page's text (half of a broken pair) as its \u
// escape, which is no JSON; unparsed, the message would be lost and its caller would wait for it
// until its time limit. Each lone one becomes U+FFFD, as a conversion to UTF-8 would make it.
std::string without_lone_surrogates(const std::string& text) {
    std::string out;
    // Enough for the result: a replacement has six characters, the same as the escape it stands in
    // for.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned code = 0;
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
        } else if (text[i + 1] != 'u' || !hex4(text, i + 2, code)) {
            out.append(text, i, 2);  // another escape, kept whole
            i += 2;
        } else if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' && hex4(text, i + 8, low) &&
                low >= 0xDC00 && low <= 0xDFFF) {
                out.append(text, i, 12);  // a whole pair
                i += 12;
            } else {
                out += "\\ufffd";
                i += 6;
            }
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(text, i, 6);
            i += 6;
        }
    }
    return out;
}

// How long the connection's thread leaves the stream to callers before it looks whether it is free.
constexpr std::chrono::milliseconds BACKGROUND_PAUSE{10};

std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

CommandTally::Method& tally_of(std::string_view method) {
    auto& methods = command_tally().methods;
    auto found = methods.find(method);
    if (found == methods.end()) found = methods.emplace(std::string(method), CommandTally::Method{}).first;
    return found->second;
}

}  // namespace

// One tally per thread, so counting needs no lock. A command sent on one thread and awaited on
// another counts as sent in the first tally and as awaited in the second.
CommandTally& command_tally() {
    thread_local CommandTally tally;
    return tally;
}

namespace detail {

ConnectionCore::ConnectionCore(std::unique_ptr<Transport> t)
    : debug(debug_enabled()), transport(std::move(t)) {}

// Apart from the constructor because shared_from_this() needs an owning shared_ptr to exist. The
// thread's own copy keeps the core alive until background_loop() returns.
void ConnectionCore::start() {
    reader_ = std::thread([self = shared_from_this()] { self->background_loop(); });
}

std::shared_ptr<PendingCommand> ConnectionCore::send(std::string_view method, Json params,
                                                     std::chrono::milliseconds timeout,
                                                     std::string_view session_id) {
    auto pending = std::make_shared<PendingCommand>();
    pending->id = next_id_.fetch_add(1);
    pending->method = std::string(method);
    pending->session_id = std::string(session_id);
    pending->timeout = timeout;
    // Runs from here, so time spent writing, or between an asynchronous send and its wait, counts
    // against the timeout.
    pending->deadline = std::chrono::steady_clock::now() + timeout;

    Json message = {{"id", pending->id}, {"method", pending->method},
                    {"params", params.is_null() ? Json::object() : std::move(params)}};
    if (!session_id.empty()) message["sessionId"] = pending->session_id;
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    {
        // Refusal and registration share one lock with end_connection() and fail_session(): a
        // command is either refused here or found and failed there, so none is left waiting for a
        // reply that cannot come.
        std::lock_guard lock(mutex_);
        if (!connected_) {
            throw PageDisconnectedError(tolka("the connection to the browser is closed; " +
                                              pending->method + " was not sent (" + reason_ + ")"));
        }
        if (!pending->session_id.empty()) {
            auto it = sessions_.find(pending->session_id);
            if (it == sessions_.end() || !it->second) {
                throw TargetNotFoundError(tolka("target closed; " + pending->method +
                                                " was not sent to its detached session"));
            }
        }
        // Registered before it is written, so its reply always finds it.
        pending_.emplace(pending->id, pending);
    }
    if (debug) std::fprintf(stderr, "[tolka] >> %s\n", text.c_str());
    ++tally_of(pending->method).sent;
    try {
        transport->send(std::move(text));
    } catch (const std::exception& e) {
        abandon(pending);
        throw PageDisconnectedError(tolka("the connection to the browser was lost while sending " +
                                          pending->method + ": " + e.what()));
    }
    return pending;
}

// The error or result must be set before this call: the waiter reads them without a lock once it
// sees done.
void ConnectionCore::complete(PendingCommand& pending) {
    {
        std::lock_guard lock(pending.done_mutex);
        pending.done = true;
    }
    pending.done_cv.notify_one();  // after unlocking, so the waiter does not wake into a held lock
}

bool ConnectionCore::is_done(PendingCommand& pending) {
    std::lock_guard lock(pending.done_mutex);
    return pending.done;
}

// A caller whose command is not done joins waiters_ and either takes the reading itself or sleeps
// until its reply is in, the current reader offers it the role through lead, or the deadline
// passes. Whoever holds the role must pass it on before leaving, also after a time-out; otherwise
// reading_ would stay true with nobody reading, and the other callers would wait in vain.
Json ConnectionCore::wait(const std::shared_ptr<PendingCommand>& pending) {
    PendingCommand& p = *pending;
    CommandTally::Method& tally = tally_of(p.method);
    ++tally.awaited;
    const auto waited_from = std::chrono::steady_clock::now();
    struct AddWaited {
        CommandTally::Method& tally;
        std::chrono::steady_clock::time_point from;
        ~AddWaited() { tally.waited_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count(); }
    } add_waited{tally, waited_from};
    if (!is_done(p)) {
        bool holding = false;
        bool wake_reader = false;
        {
            std::lock_guard lock(mutex_);
            waiters_.push_back(pending);
            if (!reading_) {
                reading_ = true;
                background_reading_ = false;
                holding = true;
            } else {
                // Only the connection's thread has to be interrupted: it reads without a deadline,
                // while a reading caller passes the role on when it leaves.
                wake_reader = background_reading_;
            }
        }
        // The connection's thread hands the reading over while the command travels.
        if (wake_reader) transport->interrupt();
        if (!holding) {
            std::unique_lock lock(p.done_mutex);
            // The role may be offered just as the deadline passes, so lead is looked at whatever
            // ended the wait, and cleared so that it is taken once.
            p.done_cv.wait_until(lock, p.deadline, [&] { return p.done || p.lead; });
            holding = p.lead;
            p.lead = false;
        }
        if (holding) lead(p);
        {
            std::lock_guard lock(mutex_);
            // Off the list first, so the role cannot be offered to this thread again; after that
            // an offer made in the meantime is picked up and passed on.
            std::erase(waiters_, pending);
            {
                std::lock_guard done_lock(p.done_mutex);
                holding = holding || p.lead;  // handed over while it was leaving
                p.lead = false;
            }
            if (holding) hand_over_locked();
        }
        // A reply read behind queued events is completed once they are dispatched.
        std::unique_lock lock(p.done_mutex);
        p.done_cv.wait_until(lock, p.deadline, [&] { return p.done; });
    }
    if (!is_done(p)) {
        {
            std::lock_guard lock(mutex_);
            pending_.erase(p.id);
        }
        throw WaitTimeoutError(tolka(p.method + " got no reply within " + seconds_text(p.timeout) + " s"));
    }
    if (p.error) std::rethrow_exception(p.error);
    // Moved out, so a command can be awaited only once; PendingReply::wait() refuses a second
    // call.
    return std::move(p.result);
}

// Reads for everyone until this command's reply is handled, its deadline passes or the stream
// ends. Replies to other commands are handled on the way. A receive with neither message nor end
// just goes round again.
void ConnectionCore::lead(PendingCommand& pending) {
    while (!is_done(pending) && std::chrono::steady_clock::now() < pending.deadline) {
        Transport::Received r = transport->receive_until(pending.deadline);
        if (r.message) {
            if (debug) std::fprintf(stderr, "[tolka] << %s\n", r.message->c_str());
            if (handle_message(*r.message, false) == &pending) return;
        } else if (r.ended) {
            end_connection(std::move(r.reason));
            return;
        }
    }
}

// Call with mutex_ held and the reading role in hand. Gives the role to the first waiter that is
// neither done nor already offered it; reading_ stays true, so no other thread can slip in
// between.
bool ConnectionCore::offer_reading_locked() {
    for (auto& w : waiters_) {
        std::lock_guard lock(w->done_mutex);
        if (!w->done && !w->lead) {
            w->lead = true;
            background_reading_ = false;
            w->done_cv.notify_one();
            return true;
        }
    }
    return false;
}

void ConnectionCore::hand_over_locked() {
    if (offer_reading_locked()) return;
    // The connection's thread takes it back on its next look, at most BACKGROUND_PAUSE later.
    reading_ = false;
    background_reading_ = false;
}

void ConnectionCore::background_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        // The queue comes before the check of connected_, so what was read before the stream ended
        // is still delivered before the thread exits.
        if (!deliveries_.empty()) {
            Delivery d = std::move(deliveries_.front());
            deliveries_.pop_front();
            // Set while the lock is free: the queue may look empty with a listener still running,
            // and a reply read meanwhile must line up behind it.
            delivering_ = true;
            lock.unlock();
            if (d.reply) {
                complete(*d.reply);
            } else {
                dispatch(d.session_id, d.method, d.params);
            }
            lock.lock();
            delivering_ = false;
            continue;
        }
        if (!connected_) return;
        if (reading_ || !waiters_.empty()) {
            // A caller reads; look again soon, so the stream is not left unread once it stops.
            background_cv_.wait_for(lock, BACKGROUND_PAUSE, [&] { return !deliveries_.empty() || !connected_; });
            continue;
        }
        reading_ = true;
        // Tells wait() that interrupt() is needed, since the receive below has no deadline.
        background_reading_ = true;
        lock.unlock();
        while (true) {
            Transport::Received r = transport->receive_until(std::chrono::steady_clock::time_point::max());
            if (r.message) {
                if (debug) std::fprintf(stderr, "[tolka] << %s\n", r.message->c_str());
                handle_message(*r.message, true);
            } else if (r.ended) {
                end_connection(std::move(r.reason));
                lock.lock();
                reading_ = false;
                background_reading_ = false;
                break;
            }
            lock.lock();
            // On success the loop is left with reading_ still true, now on the waiter's behalf,
            // and with the lock held as the outer loop expects. When no waiter can take the role,
            // this thread reads on.
            if (!waiters_.empty() && offer_reading_locked()) break;
            lock.unlock();
        }
    }
}

void ConnectionCore::end_connection(std::string why) {
    if (why.empty()) why = "the connection was closed";
    {
        std::lock_guard lock(mutex_);
        // Only the first end counts and keeps its reason. Replies waiting in deliveries_ have left
        // pending_ already, so they keep their results.
        if (connected_) {
            connected_ = false;
            reason_ = why;
            for (auto& [id, p] : pending_) {
                p->error = std::make_exception_ptr(PageDisconnectedError(
                    tolka("the connection to the browser was lost while waiting for " + p->method +
                          " (" + why + ")")));
                complete(*p);
            }
            pending_.clear();
            for (auto& [sid, attached] : sessions_) attached = false;
        }
        background_cv_.notify_all();
    }
    transport->close();
}

void ConnectionCore::abandon(const std::shared_ptr<PendingCommand>& pending) {
    std::lock_guard lock(mutex_);
    pending_.erase(pending->id);
}

// Touches no state here: connected_ changes when the reading thread sees the stream end, so
// connected() may still be true just after this returns.
void ConnectionCore::close() { transport->close(); }

void ConnectionCore::join() {
    std::call_once(join_once_, [this] {
        if (reader_.joinable()) {
            // A thread cannot join itself. Detached, it still holds its own shared_ptr to the
            // core, so the core lasts until the loop is done.
            if (reader_.get_id() == std::this_thread::get_id()) {
                reader_.detach();  // the last owner let go inside a listener
            } else {
                reader_.join();
            }
        }
    });
}

bool ConnectionCore::session_attached(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return connected_ && it != sessions_.end() && it->second;
}

void ConnectionCore::register_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry alone: if the detach event was handled before the caller
    // got its attach reply, fail_session() has already stored false, and the session must stay
    // detached.
    sessions_.emplace(session_id, true);
}

bool ConnectionCore::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::string ConnectionCore::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

std::uint64_t ConnectionCore::add_listener(std::string session_id, EventListener listener) {
    std::lock_guard lock(listeners_mutex_);
    const auto id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::move(session_id),
                                          std::make_shared<EventListener>(std::move(listener))));
    return id;
}

void ConnectionCore::remove_listener(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
}

void ConnectionCore::fail_session(const std::string& session_id, const std::string& why) {
    std::lock_guard lock(mutex_);
    sessions_[session_id] = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto& p = it->second;
        if (p->session_id == session_id) {
            p->error = std::make_exception_ptr(
                TargetNotFoundError(tolka("target closed (" + why + ") while waiting for " + p->method)));
            complete(*p);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns the command a reply belonged to, or null for an event, an unusable message or a reply
// nobody waits for. The pointer is for comparison only, as the command may be gone by then.
// background says that the connection's own thread is reading, which may run listeners itself.
PendingCommand* ConnectionCore::handle_message(const std::string& text, bool background) {
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) message = Json::parse(without_lone_surrogates(text), nullptr, false);
    if (message.is_discarded() || !message.is_object()) return nullptr;
    if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
        std::shared_ptr<PendingCommand> p;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(id->get<std::int64_t>());
            if (it == pending_.end()) return nullptr;  // its caller gave up waiting
            p = std::move(it->second);
            pending_.erase(it);
        }
        // Taken out of the registry, so this thread alone fills it in.
        if (auto err = message.find("error"); err != message.end()) {
            p->error = std::make_exception_ptr(error_reply(p->method, *err));
        } else {
            p->result = message.contains("result") ? std::move(message["result"]) : Json::object();
        }
        if (!background) {
            std::lock_guard lock(mutex_);
            // When a caller reads event A and then reply R, R is queued behind A, so its wait()
            // returns after A's listeners have run. With nothing queued or being delivered, R is
            // completed at once.
            if (!deliveries_.empty() || delivering_) {
                deliveries_.push_back(Delivery{p, {}, {}, {}});
                background_cv_.notify_one();
                return p.get();
            }
        }
        complete(*p);
        return p.get();
    }
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return nullptr;
    std::string name = method->get<std::string>();
    std::string session = text_field(message, "sessionId", "");
    Json params = message.contains("params") ? std::move(message["params"]) : Json::object();
    // Sessions are failed before the event goes out, so a listener already sees the session as
    // detached.
    if (name == "Target.detachedFromTarget") {
        // No usable session id names no session (the browser's own has the empty id).
        if (const std::string detached = text_field(params, "sessionId", ""); !detached.empty()) {
            fail_session(detached, "detached from its target");
        }
    } else if (name == "Inspector.detached" && !session.empty()) {
        fail_session(session, text_field(params, "reason", "inspector detached"));
    }
    if (background) {
        dispatch(session, name, params);
    } else {
        std::lock_guard lock(mutex_);
        deliveries_.push_back(Delivery{nullptr, std::move(session), std::move(name), std::move(params)});
        background_cv_.notify_one();
    }
    return nullptr;
}

void ConnectionCore::dispatch(const std::string& session_id, const std::string& method,
                              const Json& params) {
    // Held during the calls, so remove_listener() on another thread waits for running listeners to
    // finish, and a removed listener is not called after it returns.
    std::lock_guard lock(listeners_mutex_);
    std::vector<std::shared_ptr<EventListener>> targets;
    for (auto& [id, entry] : listeners_) {
        if (entry.first == session_id) targets.push_back(entry.second);
    }
    for (auto& listener : targets) {
        // An exception that left this thread's function would end the program; catching it here
        // also gives the remaining listeners their turn.
        try {
            (*listener)(method, params);
        } catch (const std::exception& e) {
            if (debug) std::fprintf(stderr, "[tolka] listener for %s failed: %s\n", method.c_str(), e.what());
        }
    }
}

}  // namespace detail

// ---- PendingReply ----

PendingReply::PendingReply(std::shared_ptr<detail::ConnectionCore> core,
                           std::shared_ptr<detail::PendingCommand> pending)
    : core_(std::move(core)), pending_(std::move(pending)) {}
PendingReply::PendingReply(PendingReply&&) noexcept = default;
PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
    if (this != &other) {
        // The command held so far loses its only waiter, so its entry is taken out of the registry
        // before it is replaced.
        if (core_ && pending_) core_->abandon(pending_);
        core_ = std::move(other.core_);
        pending_ = std::move(other.pending_);
    }
    return *this;
}
PendingReply::~PendingReply() {
    if (core_ && pending_) core_->abandon(pending_);
}

Json PendingReply::wait() {
    if (!core_ || !pending_) throw Error(tolka("a reply was awaited twice"));
    // Emptying both pointers first keeps the destructor from abandoning the command and makes a
    // second wait() throw.
    auto core = std::move(core_);
    auto pending = std::move(pending_);
    return core->wait(pending);
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Transport> transport)
    : core_(std::make_shared<detail::ConnectionCore>(std::move(transport))) {
    core_->start();
}

Connection::~Connection() {
    // Closed before joining, as the reader leaves its loop only after the stream has ended.
    core_->close();
    core_->join();
}

Json Connection::send(std::string_view method, Json params, std::chrono::milliseconds timeout,
                      std::string_view session_id) {
    auto pending = core_->send(method, std::move(params), timeout, session_id);
    return core_->wait(pending);
}

PendingReply Connection::send_async(std::string_view method, Json params,
                                    std::chrono::milliseconds timeout, std::string_view session_id) {
    return PendingReply(core_, core_->send(method, std::move(params), timeout, session_id));
}

std::uint64_t Connection::add_listener(std::string_view session_id, EventListener listener) {
    return core_->add_listener(std::string(session_id), std::move(listener));
}

void Connection::remove_listener(std::uint64_t listener_id) { core_->remove_listener(listener_id); }

std::shared_ptr<Session> Connection::attach(const std::string& target_id,
                                            std::chrono::milliseconds timeout) {
    Json result;
    try {
        // With flatten the session shares this connection and its messages carry a sessionId. Only
        // a ProtocolError is turned into TargetNotFoundError; a time-out or a lost connection
        // reaches the caller as it is.
        result = send("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, timeout);
    } catch (const ProtocolError& e) {
        throw TargetNotFoundError(tolka("no target " + target_id + " to attach to (" + e.what() + ")"));
    }
    // A reply of the wrong shape is the browser's fault, reported in the layer's own family.
    const std::string session_id = text_field(result, "sessionId", "");
    if (session_id.empty()) throw ProtocolError(tolka("Target.attachToTarget gave no session id"), 0);
    core_->register_session(session_id);
    return std::make_shared<Session>(core_, target_id, session_id);
}

bool Connection::is_connected() const { return core_->connected(); }
std::string Connection::close_reason() const { return core_->reason(); }
void Connection::close() { core_->close(); }

// ---- Session ----

Session::Session(std::shared_ptr<detail::ConnectionCore> core, std::string target_id,
                 std::string session_id)
    : core_(std::move(core)), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

Json Session::send(std::string_view method, Json params, std::chrono::milliseconds timeout) {
    auto pending = core_->send(method, std::move(params), timeout, session_id_);
    return core_->wait(pending);
}

PendingReply Session::send_async(std::string_view method, Json params,
                                 std::chrono::milliseconds timeout) {
    return PendingReply(core_, core_->send(method, std::move(params), timeout, session_id_));
}

std::uint64_t Session::add_listener(EventListener listener) {
    return core_->add_listener(session_id_, std::move(listener));
}

void Session::remove_listener(std::uint64_t listener_id) { core_->remove_listener(listener_id); }

// Also false once the connection has ended, whatever happened to the target itself.
bool Session::is_attached() const { return core_->session_attached(session_id_); }

}  // namespace varnix::cdp
