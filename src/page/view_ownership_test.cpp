/*
 * Drives the trade-view access and Closed-validation scopes from one and several threads and
 * checks who gets in, who waits and who is refused. FakeSessions supplies two distinct keys, and
 * Holder keeps the view busy on another thread so that a test can meet an occupied view from its
 * own. Several tests end by expecting _view_state_count() to be zero: the count spans browsers and
 * tests, so an entry left behind by one test would upset the check of a later one.
 */
#include "page/view_ownership.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace varnix {
namespace {

// The registry keys on the session's address only, so any distinct storage stands in for one.
struct FakeSessions {
    alignas(16) char a[16]{};
    alignas(16) char b[16]{};
    // Only the address may be used: no BrowserSession lives in this storage, so nothing may be
    // read or called through the reference.
    const BrowserSession& first() const { return *reinterpret_cast<const BrowserSession*>(a); }
    const BrowserSession& second() const { return *reinterpret_cast<const BrowserSession*>(b); }
};

// Holds the view on another thread until released.
class Holder {
public:
    // Returns only after the thread has reported from inside the view, so the test's next line is
    // sure to find it occupied. The browser is captured by reference and must outlive the holder.
    Holder(const BrowserSession& browser, bool validation) {
        thread_ = std::thread([this, &browser, validation] {
            nlohmann::ordered_json diagnostics = nlohmann::ordered_json::object();
            auto wait = [this] {
                entered_.set_value();
                release_.get_future().wait();
            };
            if (validation)
                closed_validation_view(browser, diagnostics, wait);
            else
                trade_view_access(browser, [&](bool) { wait(); });
        });
        entered_.get_future().wait();
    }
    // The release must come before the join: the thread leaves its body only once release_ is set,
    // so joining first would hang.
    ~Holder() {
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::thread thread_;
};

// Each row tries one access, alone or within a validation held by the same thread. Row four shows
// that the owning thread can enter again without blocking itself; the last two show that inside a
// validation either allow_closed = false or sampling gets it refused.
TEST(TradeViewAccess, AccessTableOnOneThread) {
    FakeSessions s;
    struct Case {
        bool sampling, allow_closed, inside_validation, expected;
    } cases[] = {
        {false, true, false, true}, {false, false, false, true}, {true, true, false, true},
        {false, true, true, true},  {false, false, true, false}, {true, true, true, false},
    };
    for (const auto& c : cases) {
        nlohmann::ordered_json diagnostics = nlohmann::ordered_json::object();
        bool allowed = false;
        auto body = [&] { allowed = TradeViewAccess(s.first(), c.sampling, c.allow_closed).allowed(); };
        if (c.inside_validation)
            closed_validation_view(s.first(), diagnostics, body);
        else
            body();
        EXPECT_EQ(allowed, c.expected) << c.sampling << c.allow_closed << c.inside_validation;
    }
    EXPECT_EQ(_view_state_count(), 0u);
}

TEST(TradeViewAccess, SamplerRefusedAtOnceWithTheBlockReason) {
    FakeSessions s;
    for (bool validation : {false, true}) {
        Holder holder(s.first(), validation);
        const auto started = std::chrono::steady_clock::now();
        std::string reason;
        const bool allowed = trade_view_access(
            s.first(),
            [&](bool ok) {
                // Asked while the holder is still inside: with no validation in progress the
                // answer would be TRADE_VIEW_ACCESS_BUSY, as AskingCreatesNoEntry shows.
                reason = sampling_view_access_block_reason(s.first());
                return ok;
            },
            /*sampling=*/true);
        EXPECT_FALSE(allowed);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(reason, validation ? CLOSED_VALIDATION_VIEW_OWNED : TRADE_VIEW_ACCESS_BUSY);
        EXPECT_EQ(closed_view_owned(s.first()), validation);
        // Another browser is untouched.
        EXPECT_TRUE(TradeViewAccess(s.second(), true).allowed());
        EXPECT_FALSE(closed_view_owned(s.second()));
    }
}

TEST(TradeViewAccess, NavigatingCallerWaitsForTheHolder) {
    FakeSessions s;
    std::atomic<bool> got{false};
    std::future<bool> waiter;
    {
        Holder holder(s.first(), true);
        waiter = std::async(std::launch::async, [&] {
            TradeViewAccess access(s.first());
            got = true;
            return access.allowed();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(got.load());
    }
    // The holder's scope has ended by now. Calling get() inside it would wait for a thread that
    // itself waits for the holder.
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(_view_state_count(), 0u);
}

TEST(ClosedValidationView, NestingAndFailureCleanUp) {
    FakeSessions s;
    nlohmann::ordered_json outer = nlohmann::ordered_json::object();
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    closed_validation_view(s.first(), outer, [&] {
        closed_validation_view(s.first(), inner, [] {});
        // The inner scope has ended, yet its flag stays true because the outer validation still
        // owns the view.
        EXPECT_TRUE(inner["closed_validation_active"].get<bool>());
        EXPECT_TRUE(closed_view_owned(s.first()));
    });
    EXPECT_FALSE(outer["closed_validation_active"].get<bool>());
    EXPECT_FALSE(closed_view_owned(s.first()));

    EXPECT_THROW(closed_validation_view(s.first(), outer, [] { throw std::runtime_error("card"); }),
                 std::runtime_error);
    EXPECT_FALSE(outer["closed_validation_active"].get<bool>());
    EXPECT_EQ(_view_state_count(), 0u);
    // The lock is free again: another thread's sampler gets it.
    EXPECT_TRUE(std::async(std::launch::async, [&] { return TradeViewAccess(s.first(), true).allowed(); }).get());
}

TEST(ClosedValidationView, AskingCreatesNoEntry) {
    FakeSessions s;
    EXPECT_FALSE(closed_view_owned(s.first()));
    EXPECT_EQ(sampling_view_access_block_reason(s.first()), TRADE_VIEW_ACCESS_BUSY);
    EXPECT_EQ(_view_state_count(), 0u);
}

// The validation takes the view lock and then an outer (driver) lock; a second thread doing the
// same in the same order never deadlocks, and a sampler meanwhile never waits.
TEST(ClosedValidationView, LockOrderUnderTwoThreads) {
    FakeSessions s;
    std::mutex driver_lock;
    std::atomic<int> validations{0};
    std::atomic<int> refused{0};
    auto validator = [&] {
        for (int i = 0; i < 200; ++i) {
            nlohmann::ordered_json d = nlohmann::ordered_json::object();
            closed_validation_view(s.first(), d, [&] {
                std::lock_guard guard(driver_lock);
                validations += 1;
            });
        }
    };
    auto sampler = [&] {
        for (int i = 0; i < 200; ++i)
            if (!TradeViewAccess(s.first(), true).allowed())
                refused += 1;
    };
    std::thread a(validator), b(validator), c(sampler);
    a.join();
    b.join();
    c.join();
    // Two validators of 200 rounds each give 400. Refusals depend on scheduling, from 0 up to the
    // sampler's 200 tries, so only the upper bound is checked.
    EXPECT_EQ(validations.load(), 400);
    EXPECT_LE(refused.load(), 200);
    EXPECT_EQ(_view_state_count(), 0u);
}

}  // namespace
}  // namespace varnix
