// The connection against an in-memory transport: routing, deadlines, a dropped connection and
// detached sessions, without a browser.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "browser/cdp/connection.hpp"
#include "browser/cdp/errors.hpp"

namespace varnix::cdp {
namespace {

using namespace std::chrono_literals;

// Both ends of an in-memory stream: the connection's transport, and the "browser" the test plays.
class FakeLink {
public:
    // The connection owns this object but it holds a bare pointer to the link, so the link has to
    // outlive the connection. Both ends work on the link's queues under the link's one mutex.
    class End : public Transport {
    public:
        explicit End(FakeLink* link) : link_(link) {}
        void send(std::string text) override {
            std::lock_guard lock(link_->mutex);
            // Sending after a drop throws the disconnect error rather than queueing text that no
            // one would answer.
            if (link_->closed) throw PageDisconnectedError("fake: closed");
            link_->sent.push_back(Json::parse(text));
            // The one condition variable serves both the test waiting for a command and the
            // connection waiting for a message, so waking a single waiter could pick the wrong
            // side.
            link_->cv.notify_all();
        }
        Received receive_until(std::chrono::steady_clock::time_point deadline) override {
            std::unique_lock lock(link_->mutex);
            // Returns for a message, an interrupt, the end of the stream or the deadline. On an
            // interrupt or the deadline alone, neither a message nor the end is set in the result.
            link_->cv.wait_until(lock, deadline, [&] {
                return link_->closed || !link_->inbox.empty() || link_->interrupted;
            });
            // An interrupt is used up by one return, whatever caused that return. Left set, it
            // would make later receives come back at once with nothing.
            link_->interrupted = false;
            Received r;
            // Queued messages go out before the end is reported, so what the browser pushed before
            // a drop is still read.
            if (!link_->inbox.empty()) {
                r.message = std::move(link_->inbox.front());
                link_->inbox.pop_front();
            } else if (link_->closed) {
                r.ended = true;
                r.reason = link_->close_reason;
            }
            return r;
        }
        void interrupt() override {
            std::lock_guard lock(link_->mutex);
            // The flag stays set until a receive sees it, so an interrupt that comes between two
            // receives still cuts the next one short.
            link_->interrupted = true;
            link_->cv.notify_all();
        }
        void close() override { link_->drop("closed by the client"); }

    private:
        FakeLink* link_;
    };

    std::unique_ptr<Transport> transport() { return std::make_unique<End>(this); }

    // The next command the client sent, waiting up to 2 s.
    Json next_command() {
        std::unique_lock lock(mutex);
        // Gives a null Json when nothing was sent in time, so a missing command shows up as a null
        // value instead of hanging the test.
        if (!cv.wait_for(lock, 2s, [&] { return !sent.empty(); })) return Json();
        Json m = sent.front();
        sent.pop_front();
        return m;
    }
    void push(const Json& message) {
        std::lock_guard lock(mutex);
        // Messages go in as text, so the connection parses them itself just as it would from a
        // real stream.
        inbox.push_back(message.dump());
        cv.notify_all();
    }
    void reply(const Json& command, const Json& result) {
        Json m = {{"id", command["id"]}, {"result", result}};
        // A command sent on a session is answered on that same session; a browser-level command
        // has no sessionId and its reply carries none.
        if (command.contains("sessionId")) m["sessionId"] = command["sessionId"];
        push(m);
    }
    void drop(const std::string& why) {
        std::lock_guard lock(mutex);
        // The first reason wins: after a drop with "socket reset", the client's own close leaves
        // that text in place.
        if (!closed) close_reason = why;
        closed = true;
        cv.notify_all();
    }

    // Guards the fields below, which the test's threads and the connection's threads both touch.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Json> sent;
    std::deque<std::string> inbox;
    bool closed = false;
    bool interrupted = false;
    std::string close_reason;
};

// Members are destroyed in reverse order, so the connection closes its transport and joins its
// thread while the link it points into still exists. Keep the link declared first.
struct ConnectionTest : ::testing::Test {
    FakeLink link;
    std::unique_ptr<Connection> connection = std::make_unique<Connection>(link.transport());

    std::shared_ptr<Session> attach(const std::string& target, const std::string& session_id) {
        // Attaching blocks until the reply comes, so a second thread has to play the browser. It
        // captures locals by reference and is joined before they go out of scope.
        std::thread browser([&] {
            Json cmd = link.next_command();
            link.reply(cmd, {{"sessionId", session_id}});
        });
        auto session = connection->attach(target);
        browser.join();
        return session;
    }
};

TEST_F(ConnectionTest, AnAttachReplyOfTheWrongShapeIsAProtocolError) {
    // Covers a result that is not an object (an array, a string), a session id of the wrong type
    // (a number, null), an empty id and an object without the key.
    for (const Json& result : {Json::array({1}), Json("text"), Json{{"sessionId", 7}}, Json{{"sessionId", nullptr}},
                               Json{{"sessionId", ""}}, Json::object()}) {
        std::thread browser([&] {
            Json cmd = link.next_command();
            link.push({{"id", cmd["id"]}, {"result", result}});
        });
        // Catching by hand lets the test check the text, name the result that gave another
        // exception type, and still reach the join below.
        try {
            (void)connection->attach("T1");
            ADD_FAILURE() << "no error for " << result.dump();
        } catch (const ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find("Tolka: Target.attachToTarget gave no session id"), std::string::npos)
                << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "outside the family for " << result.dump() << ": " << e.what();
        }
        browser.join();
    }
}

TEST_F(ConnectionTest, RepliesReachTheirOwnCallersInAnyOrder) {
    constexpr int callers = 8;
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes its own element; growing the vector from the
    // threads would need a lock.
    std::vector<Json> results(callers);
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] { results[i] = connection->send("Test.echo", {{"n", i}}); });
    }
    std::vector<Json> commands;
    // Taking all eight commands before answering any means all eight are pending at once. They
    // arrive in no fixed order, so the number in the params, not the position, ties a reply to its
    // caller.
    for (int i = 0; i < callers; ++i) commands.push_back(link.next_command());
    // Answer in reverse order of arrival.
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
        link.reply(*it, {{"n", (*it)["params"]["n"]}});
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < callers; ++i) EXPECT_EQ(results[i]["n"], i);
}

TEST_F(ConnectionTest, ErrorReplyBecomesProtocolErrorNamingTheMethod) {
    std::thread browser([&] {
        Json cmd = link.next_command();
        link.push({{"id", cmd["id"]}, {"error", {{"code", -32601}, {"message", "'X.y' wasn't found"}}}});
    });
    try {
        connection->send("X.y");
        FAIL() << "no error";
    } catch (const ProtocolError& e) {
        // The code and the message come from the reply's error object; the method name in the text
        // comes from the command, since the reply carries only its id.
        EXPECT_EQ(e.code, -32601);
        EXPECT_NE(std::string(e.what()).find("Tolka: X.y failed: 'X.y' wasn't found"), std::string::npos);
    }
    browser.join();
}

TEST_F(ConnectionTest, MalformedMessagesNeitherStopTheReaderNorLoseTheirCaller) {
    std::thread browser([&] {
        Json cmd = link.next_command();
        // Two events with fields of the wrong type go ahead of the reply, so the caller gets its
        // answer only if the reading goes on past both.
        link.push({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", 7}}}});
        link.push({{"method", "E.odd"}, {"sessionId", 5}, {"params", "not an object"}});
        link.push({{"id", cmd["id"]}, {"error", {{"message", 5}, {"code", "x"}, {"data", {1}}}}});
    });
    try {
        connection->send("Odd.reply", Json::object(), 5s);
        ADD_FAILURE() << "no error";
    } catch (const ProtocolError& e) {
        // Fields of the wrong type count as absent: the text "x" gives code 0, and the number 5 as
        // message gives "unknown error".
        EXPECT_EQ(e.code, 0);
        EXPECT_NE(std::string(e.what()).find("Odd.reply failed: unknown error"), std::string::npos) << e.what();
    }
    browser.join();
    std::thread next([&] { link.reply(link.next_command(), {{"ok", 1}}); });
    // A second round trip shows that the stream is still read after the malformed messages.
    EXPECT_EQ(connection->send("Still.works", Json::object(), 5s)["ok"], 1);
    next.join();
}

TEST_F(ConnectionTest, NoReplyByTheDeadlineIsAWaitTimeoutAndALateReplyIsIgnored) {
    const auto start = std::chrono::steady_clock::now();
    try {
        connection->send("Slow.call", Json::object(), 150ms);
        FAIL() << "no timeout";
    } catch (const WaitTimeoutError& e) {
        // The message gives the timeout in seconds with three decimals, so 150 ms reads as 0.150
        // s.
        EXPECT_NE(std::string(e.what()).find("Slow.call got no reply within 0.150 s"), std::string::npos);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // Slow.call is still queued on the link. Taking it here also leaves Next.call as the first
    // command the browser thread below will see.
    Json late = link.next_command();
    link.reply(late, {{"late", true}});
    // The connection still works after the stray reply.
    std::thread browser([&] { link.reply(link.next_command(), {{"ok", 1}}); });
    EXPECT_EQ(connection->send("Next.call")["ok"], 1);
    browser.join();
}

TEST_F(ConnectionTest, DroppedConnectionFailsEveryWaitingCommandAtOnce) {
    constexpr int callers = 4;
    std::vector<std::thread> threads;
    std::atomic<int> disconnected{0};
    std::vector<std::string> messages(callers);
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            try {
                connection->send("Wait.forever" + std::to_string(i), Json::object(), 30s);
            } catch (const PageDisconnectedError& e) {
                messages[i] = e.what();
                ++disconnected;
            }
        });
    }
    // Waits until all four commands have been sent, so that the drop hits callers with a command
    // outstanding and not ones yet to send.
    for (int i = 0; i < callers; ++i) ASSERT_FALSE(link.next_command().is_null());
    const auto start = std::chrono::steady_clock::now();
    link.drop("socket reset");
    for (auto& t : threads) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // far from the calls' 30 s, on any load
    EXPECT_EQ(disconnected, callers);
    for (int i = 0; i < callers; ++i) {
        // The method names differ by index, so this shows that each caller's error names its own
        // command and not another's.
        EXPECT_NE(messages[i].find("while waiting for Wait.forever" + std::to_string(i)), std::string::npos)
            << messages[i];
        EXPECT_NE(messages[i].find("socket reset"), std::string::npos);
    }
    EXPECT_FALSE(connection->is_connected());
    EXPECT_THROW(connection->send("After.drop"), PageDisconnectedError);
}

TEST_F(ConnectionTest, EventsGoToTheListenersOfTheirSession) {
    auto a = attach("T1", "S1");
    auto b = attach("T2", "S2");
    std::mutex m;
    std::vector<std::string> seen;
    // Builds a listener that writes entries such as "a:E.one:1". The lock is needed because
    // listeners run on the connection's thread while the test reads the list on its own.
    auto record = [&](const std::string& who) {
        return [&, who](const std::string& method, const Json& params) {
            std::lock_guard lock(m);
            seen.push_back(who + ":" + method + ":" + params.value("v", std::string()));
        };
    };
    const auto browser_listener = connection->add_listener("", record("browser"));
    a->add_listener(record("a"));
    const auto b_listener = b->add_listener(record("b"));
    link.push({{"method", "E.one"}, {"params", {{"v", "1"}}}, {"sessionId", "S1"}});
    link.push({{"method", "E.two"}, {"params", {{"v", "2"}}}, {"sessionId", "S2"}});
    link.push({{"method", "E.top"}, {"params", {{"v", "3"}}}});
    // Removal races with the dispatch of E.two pushed just above, so that event may or may not
    // reach b. E.gone is pushed after removal has returned, so it must not.
    b->remove_listener(b_listener);
    link.push({{"method", "E.gone"}, {"params", {{"v", "4"}}}, {"sessionId", "S2"}});
    // A round trip after the events: they have all been dispatched once its reply is in.
    std::thread browser([&] { link.reply(link.next_command(), {}); });
    connection->send("Sync.point");
    browser.join();
    connection->remove_listener(browser_listener);
    std::lock_guard lock(m);
    const std::vector<std::string> expected = {"a:E.one:1", "browser:E.top:3"};
    std::vector<std::string> without_b;
    for (const auto& s : seen) {
        // Leaves out the one entry whose presence depends on timing; the rest must match exactly,
        // in stream order.
        if (s != "b:E.two:2") without_b.push_back(s);
    }
    EXPECT_EQ(without_b, expected);
    // b's listener saw E.two unless it was removed first; never E.gone.
    for (const auto& s : seen) EXPECT_EQ(s.find("E.gone"), std::string::npos);
}

TEST_F(ConnectionTest, DetachedSessionFailsWaitingAndLaterCommandsAtOnce) {
    auto a = attach("T1", "S1");
    auto b = attach("T2", "S2");
    std::string waiting_error;
    std::thread caller([&] {
        try {
            a->send("Runtime.evaluate", Json::object(), 30s);
        } catch (const TargetNotFoundError& e) {
            waiting_error = e.what();
        }
    });
    // Taking the command first makes sure it was sent before the detach, so the test covers a
    // waiting command and not one refused at sending.
    ASSERT_EQ(link.next_command()["sessionId"], "S1");
    // The detach is a browser-level event: the session it ends is named in the params, not in the
    // message's own sessionId.
    link.push({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "S1"}, {"targetId", "T1"}}}});
    caller.join();
    EXPECT_NE(waiting_error.find("target closed"), std::string::npos) << waiting_error;
    EXPECT_NE(waiting_error.find("Runtime.evaluate"), std::string::npos) << waiting_error;
    EXPECT_FALSE(a->is_attached());
    EXPECT_THROW(a->send("Page.reload"), TargetNotFoundError);
    EXPECT_TRUE(link.sent.empty());  // refused without being sent
    // The other session is untouched.
    EXPECT_TRUE(b->is_attached());
    std::thread browser([&] { link.reply(link.next_command(), {{"fine", true}}); });
    EXPECT_EQ(b->send("Page.reload")["fine"], true);
    browser.join();
}

TEST_F(ConnectionTest, BackToBackCommandsAreAwaitedTogether) {
    // Sending does not block here, so one thread can play both the client and the browser.
    auto first = connection->send_async("Input.one");
    auto second = connection->send_async("Input.two");
    Json c1 = link.next_command();
    Json c2 = link.next_command();
    EXPECT_EQ(c1["method"], "Input.one");
    EXPECT_EQ(c2["method"], "Input.two");
    // The replies come in reverse order, so the second result must be kept until its own wait,
    // after the first has been awaited.
    link.reply(c2, {{"k", 2}});
    link.reply(c1, {{"k", 1}});
    EXPECT_EQ(first.wait()["k"], 1);
    EXPECT_EQ(second.wait()["k"], 2);
    EXPECT_THROW(first.wait(), Error);  // a reply is awaited once
}

TEST_F(ConnectionTest, EachThreadTalliesWhatItSentAndHowLongItWaitedByMethod) {
    // A copy, not a reference: the tally goes on counting, and other tests may already have run on
    // this thread, so the checks below compare differences.
    const CommandTally before = command_tally();
    const auto count = [](const CommandTally& tally, const std::string& method) {
        // Looks the method up without inserting it, so one that was not sent reads as zeros.
        const auto found = tally.methods.find(method);
        return found == tally.methods.end() ? CommandTally::Method{} : found->second;
    };
    // Another thread's commands stay out of this thread's tally.
    std::thread other([&] {
        auto pending = connection->send_async("Tally.other");
        link.reply(link.next_command(), Json::object());
        (void)pending.wait();
        // An absolute count works here because a new thread starts with an empty tally.
        EXPECT_EQ(count(command_tally(), "Tally.other").awaited, 1);
    });
    other.join();

    std::thread browser([&] {
        const Json slow = link.next_command();
        // Delays the first of the two replies only. The total waited is checked against 25 ms, a
        // little under this sleep, because the caller may start its wait slightly after the
        // browser took the command.
        std::this_thread::sleep_for(30ms);
        link.reply(slow, Json::object());
        link.reply(link.next_command(), Json::object());
        (void)link.next_command();  // never answered, never awaited
    });
    (void)connection->send("Tally.slow");
    (void)connection->send("Tally.slow");
    (void)connection->send_async("Tally.dropped");
    browser.join();

    const CommandTally& after = command_tally();
    const auto slow = count(after, "Tally.slow");
    const auto slow_before = count(before, "Tally.slow");
    EXPECT_EQ(slow.sent - slow_before.sent, 2);
    EXPECT_EQ(slow.awaited - slow_before.awaited, 2);
    EXPECT_GE(slow.waited_seconds - slow_before.waited_seconds, 0.025);
    const auto dropped = count(after, "Tally.dropped");
    EXPECT_EQ(dropped.sent - count(before, "Tally.dropped").sent, 1);
    // The dropped command counts as sent but not as awaited, since its reply object is destroyed
    // without a wait.
    EXPECT_EQ(dropped.awaited - count(before, "Tally.dropped").awaited, 0);
    EXPECT_EQ(count(after, "Tally.other").sent, count(before, "Tally.other").sent);
}

TEST_F(ConnectionTest, ListenersHaveSeenEveryEventAheadOfAReplyBeforeItsCallerHasIt) {
    std::atomic<bool> slow_listener_done{false};
    std::atomic<int> between_calls{0};
    connection->add_listener("", [&](const std::string& method, const Json&) {
        if (method == "E.slow") {
            // The reply is pushed right behind this event, so a caller handed its reply as soon as
            // it was read would return during this sleep and find the flag still false.
            std::this_thread::sleep_for(100ms);
            slow_listener_done = true;
        } else if (method == "E.idle") {
            ++between_calls;
        }
    });
    std::thread browser([&] {
        Json cmd = link.next_command();
        link.push({{"method", "E.slow"}, {"params", Json::object()}});
        link.reply(cmd, {{"ok", true}});
    });
    EXPECT_EQ(connection->send("After.event")["ok"], true);
    EXPECT_TRUE(slow_listener_done);
    browser.join();
    // With no caller waiting, events are still read and dispatched.
    link.push({{"method", "E.idle"}, {"params", Json::object()}});
    // No reply marks the moment when the event has been handled, so the test polls, for at most 2
    // s.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (between_calls == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(between_calls, 1);
}

// Callers hand the reading of the stream to each other; none may be left waiting for a reply that
// another one read, nor miss its turn to read.
TEST_F(ConnectionTest, ManyCallersEachGetTheirOwnRepliesWithEventsInBetween) {
    constexpr int callers = 6;
    constexpr int calls = 200;
    std::atomic<int> events{0};
    connection->add_listener("", [&](const std::string&, const Json&) { ++events; });
    std::atomic<bool> stop{false};
    std::thread browser([&] {
        int n = 0;
        while (!stop) {
            Json cmd = link.next_command();
            // A null means 2 s went by without a command; going round again rechecks the stop
            // flag, which is how this thread ends.
            if (cmd.is_null()) continue;
            // Every seventh command gets an event ahead of its reply, so callers that read the
            // stream also meet events that are not theirs.
            if (++n % 7 == 0) link.push({{"method", "E.tick"}, {"params", Json::object()}});
            link.reply(cmd, {{"n", cmd["params"]["n"]}});
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                // Unique across threads: caller 2 on call 5 sends 2 * 200 + 5 = 405. A reply given
                // to the wrong caller therefore shows as a mismatch.
                const int n = t * calls + i;
                try {
                    if (connection->send("Test.echo", {{"n", n}}, 5s)["n"] != n) ++wrong;
                } catch (const std::exception&) {
                    // A timeout or disconnect counts as a wrong reply; let out of the thread
                    // function, the exception would end the whole test program.
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Set only after the callers are joined, since a browser that stopped sooner would leave
    // commands unanswered.
    stop = true;
    link.push({{"method", "E.last"}, {"params", Json::object()}});
    browser.join();
    EXPECT_EQ(wrong, 0);
    // 1200 commands give 1200 / 7 = 171 ticks, each ahead of a reply that a caller has received,
    // so the listener has seen them by now. E.last may or may not have been counted, hence no
    // exact match.
    EXPECT_GE(events, callers * calls / 7);
}

}  // namespace
}  // namespace varnix::cdp
