#include "trading/session/orders_in_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

Json facts(const char* id) { return Json{{"trade_id", id}}; }

std::vector<std::string> ids(const std::vector<Json>& orders) {
    std::vector<std::string> out;
    for (const auto& order : orders) out.push_back(order.value("trade_id", ""));
    return out;
}

// An order's road through the owner: marked at the press, open at its record, gone at its result;
// a press that sent nothing leaves no order, and a drop never takes an open order.
TEST(OrdersInFlight, AnOrderIsBeingPlacedThenOpenThenResolved) {
    OrdersInFlight orders;
    ASSERT_TRUE(orders.begin_press("a", facts("a")));
    EXPECT_TRUE(orders.pressing());
    EXPECT_EQ(orders.count(), 1u);
    orders.submitted("a", facts("a"));
    EXPECT_FALSE(orders.pressing());
    orders.press_dropped("a");
    EXPECT_EQ(orders.count(), 1u) << "a drop took an open order";
    ASSERT_TRUE(orders.begin_press("b", facts("b")));
    EXPECT_EQ(ids(orders.orders()), (std::vector<std::string>{"a", "b"})) << "the one being placed comes last";
    orders.press_dropped("b");
    orders.resolved("a");
    EXPECT_EQ(orders.count(), 0u);
    EXPECT_TRUE(orders.wait_until_none(0));
}

// A hold refuses every press that has not been marked before it; the mark made before it stays and
// is what the holder waits on. Only an awaiting holder asks the settlement to go on.
TEST(OrdersInFlight, AHoldRefusesLaterPressesAndKeepsTheOneMarkedBefore) {
    OrdersInFlight orders;
    ASSERT_TRUE(orders.begin_press("a", facts("a")));
    orders.hold("close");
    EXPECT_TRUE(orders.held());
    EXPECT_FALSE(orders.awaited());
    EXPECT_FALSE(orders.begin_press("b", facts("b")));
    EXPECT_EQ(ids(orders.orders()), std::vector<std::string>{"a"});
    orders.hold("signal", true);
    EXPECT_TRUE(orders.awaited());
    orders.release("close");
    EXPECT_FALSE(orders.begin_press("b", facts("b"))) << "one holder released, the other still holds";
    orders.release("signal");
    EXPECT_FALSE(orders.held());
    EXPECT_TRUE(orders.begin_press("b", facts("b")));
}

// The waits end on the change they wait for, made on another thread, or at their time limit.
TEST(OrdersInFlight, TheWaitsEndOnTheRecordOrTheDeadline) {
    OrdersInFlight orders;
    ASSERT_TRUE(orders.begin_press("a", facts("a")));
    EXPECT_FALSE(orders.wait_until_no_press(0.01));
    std::atomic<int> heard{0};
    orders.on_change([&] { ++heard; });
    std::thread worker([&] { orders.submitted("a", facts("a")); });
    EXPECT_TRUE(orders.wait_until_no_press(30));
    worker.join();
    EXPECT_FALSE(orders.wait_until_none(0.01));
    std::thread settle([&] { orders.resolved("a"); });
    EXPECT_TRUE(orders.wait_until_none(30));
    settle.join();
    EXPECT_EQ(heard.load(), 2);
}

// Orders an earlier run left open: in proof until proven or given up; an unproven one stays
// listed until the user trades over it. A new session forgets the window's own orders only.
TEST(OrdersInFlight, OrdersLeftOpenStayListedUntilProvenOrAccepted) {
    OrdersInFlight orders;
    orders.left_open("old:1", facts("old:1"));
    orders.left_open("old:2", facts("old:2"));
    EXPECT_EQ(orders.left_open_in_proof().size(), 2u);
    orders.left_open_ended("old:1", true);
    orders.left_open_ended("old:2", false);
    EXPECT_TRUE(orders.left_open_in_proof().empty());
    EXPECT_EQ(ids(orders.left_open_unproven()), std::vector<std::string>{"old:2"});
    orders.submitted("s:1", facts("s:1"));
    orders.forget_orders();
    EXPECT_EQ(orders.count(), 0u);
    EXPECT_EQ(orders.left_open_unproven().size(), 1u);
    orders.accept_left_open_unproven();
    EXPECT_TRUE(orders.left_open_unproven().empty());
}

// An order a session ended without its result goes from open to in proof in one step: a new
// session's start, which forgets the window's open orders, still finds it in proof.
TEST(OrdersInFlight, AnOrderItsSessionLeftUnprovenIsInProofAtOnce) {
    OrdersInFlight orders;
    orders.submitted("s:1", facts("s:1"));
    std::vector<std::pair<std::size_t, std::size_t>> seen;  // (open, in proof) at each change
    orders.on_change([&] { seen.emplace_back(orders.count(), orders.left_open_in_proof().size()); });
    orders.left_open_at_session_end("s:1", facts("s:1"));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
    orders.forget_orders();
    EXPECT_EQ(ids(orders.left_open_in_proof()), std::vector<std::string>{"s:1"});
    orders.left_open_ended("s:1", true);
    EXPECT_TRUE(orders.left_open_in_proof().empty());
    EXPECT_TRUE(orders.left_open_unproven().empty());
}

}  // namespace
}  // namespace varnix
