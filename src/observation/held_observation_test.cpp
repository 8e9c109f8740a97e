/*
 * Tests that an observation packed into a held slot unpacks to an equal one, and that the shared
 * text table stays as small as what is held. Each case starts from a sample with every field set,
 * changes a few fields, then packs, unpacks and releases against its own table, so the table's
 * size at the end shows whether each acquired text was given back. The table test then follows
 * single ids by hand and runs a ring of 5000 samples through one table.
 */
#include "observation/held_observation.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

// Every field gets a value that differs from its default, so a field lost in packing shows up in
// the comparison. Some texts repeat on purpose: asset equals chart_symbol_canonical and
// asset_label equals chart_symbol, so one sample already uses the same table entry twice.
MarketObservation full_observation() {
    MarketObservation o;
    o.sequence = 41;
    o.session_id = "3f1c8e5a";
    o.epoch = 3;
    o.monotonic_timestamp = 1234.5;
    o.observed_at = "2026-12-19T20:15:03.123456+00:00";
    o.asset = "EURUSD_OTC";
    o.asset_label = "EUR/USD OTC";
    o.price = 1.08765;
    o.price_source = "chart_quote";
    o.market_meter = 57.0;
    o.broker_time = "20:15:03";
    o.broker_timezone = "UTC+2";
    o.chart_symbol = "EUR/USD OTC";
    o.chart_symbol_canonical = "EURUSD_OTC";
    o.trade_id = "T-17";
    o.phase = ObservationPhase::ACTIVE_TRADE;
    o.freshness = "fresh";
    o.provenance = "active_trade_sampler";
    o.active_tab_id = "tab-1";
    o.captured_at = "2026-12-19T20:15:03Z";
    o.quote_update_identity = "q-18";
    o.previous_quote_update_identity = "q-17";
    o.feed_progress_classification = "new_quote_price_changed";
    o.feed_progress_price_changed = true;
    o.feed_progress_baseline_reset = true;
    return o;
}

// The dict and its text: a number that came in as 7 must not come back as 7.0.
void expect_same(const MarketObservation& got, const MarketObservation& want, const std::string& name) {
    // Json's own == holds 7 and 7.0 to be equal, so the dumped texts are compared instead.
    EXPECT_EQ(observation_as_dict(got).dump(), observation_as_dict(want).dump()) << name;
}

TEST(HeldObservation, UnpacksToTheObservationItHolds) {
    struct Case {
        std::string name;
        void (*change)(MarketObservation&);
    };
    const Case cases[] = {
        {"every field", [](MarketObservation&) {}},
        {"nothing of its own", [](MarketObservation& o) {
             // With no texts and null JSON values, the slot has nothing to put in its own block.
             o = MarketObservation{};
             o.price = -0.5;
         }},
        {"untimed, no meter, no phase", [](MarketObservation& o) {
             o.monotonic_timestamp.reset();
             o.market_meter.reset();
             o.phase.reset();
             o.feed_progress_price_changed.reset();
             o.feed_progress_baseline_reset = false;
         }},
        {"price unchanged", [](MarketObservation& o) { o.feed_progress_price_changed = false; }},
        {"empty texts stay empty, not absent", [](MarketObservation& o) {
             // Absent dumps as null and empty as "", so mixing them up fails the comparison.
             o.observed_at = "";
             o.trade_id = SharedText(std::string());
             o.captured_at = "";
         }},
        {"number kinds", [](MarketObservation& o) {
             // A signed integer, the largest unsigned 64-bit value, which fits neither int64 nor
             // exactly a double, and a whole float that must dump as 7.0.
             o.captured_at = 1766175303;
             o.quote_update_identity = std::uint64_t{18446744073709551615u};
             o.previous_quote_update_identity = 7.0;
         }},
        {"booleans and nulls", [](MarketObservation& o) {
             o.observed_at.reset();
             o.captured_at = true;
             o.quote_update_identity = false;
             o.previous_quote_update_identity = nullptr;
         }},
        {"structured values", [](MarketObservation& o) {
             // Json keeps insertion order, so "z" must still come before "a" after unpacking.
             o.captured_at = Json::parse(R"({"z": 1, "a": [1, 2.5, "x"]})");
             o.quote_update_identity = Json::array({nullptr, "q"});
         }},
        {"texts with nul bytes and unicode", [](MarketObservation& o) {
             // The length of 9 is needed: built from the bare literal, the string would end at the
             // nul after "20:15".
             o.broker_time = std::string("20:15\0:03", 9);
             o.asset_label = "EUR/USD \xc3\xa9";
         }},
        {"only the last own value", [](MarketObservation& o) {
             // Only previous_quote_update_identity ("q-17") is left, so it must be found with
             // every own value before it missing.
             o.observed_at.reset();
             o.broker_time.reset();
             o.captured_at = nullptr;
             o.quote_update_identity = nullptr;
         }},
    };
    // The slot stores phase + 1 because 0 means none; IDLE, which is 0, is held as 1 and must not
    // come back as absent.
    for (int phase = 0; phase <= static_cast<int>(ObservationPhase::CONFLUENCE); ++phase) {
        MarketObservation o = full_observation();
        o.phase = static_cast<ObservationPhase>(phase);
        HeldTexts texts;
        expect_same(HeldObservation(o, texts).unpack(texts), o, "phase " + std::to_string(phase));
    }
    for (const Case& c : cases) {
        MarketObservation o = full_observation();
        c.change(o);
        HeldTexts texts;
        HeldObservation held(o, texts);
        EXPECT_TRUE(held.live()) << c.name;
        EXPECT_EQ(held.sequence(), o.sequence);
        EXPECT_EQ(held.monotonic_timestamp(), o.monotonic_timestamp);
        expect_same(held.unpack(texts), o, c.name);
        held.release(texts);
        EXPECT_FALSE(held.live());
        // One text not released, or released once too few, would leave an entry here.
        EXPECT_EQ(texts.size(), 0u) << c.name;
    }
}

// Each distinct text is stored once while any field uses it and goes with its last user, so the
// table never grows past what the ring holds (trade ids keep coming in a long session).
TEST(HeldTexts, KeepsATextWhileItIsUsed) {
    HeldTexts texts;
    EXPECT_EQ(texts.acquire(SharedText()), 0u);
    EXPECT_FALSE(texts.text(0).has_value());
    const std::uint32_t a = texts.acquire(SharedText("EURUSD"));
    // A second string object with equal characters gets the same id, and the entry now has two
    // users.
    EXPECT_EQ(texts.acquire(SharedText(std::string("EURUSD"))), a);  // by content
    const std::uint32_t b = texts.acquire(SharedText("T-1"));
    EXPECT_NE(a, b);
    EXPECT_EQ(texts.size(), 2u);
    texts.release(a);
    EXPECT_EQ(texts.text(a), "EURUSD");  // one user left
    texts.release(a);
    EXPECT_EQ(texts.size(), 1u);
    const std::uint32_t c = texts.acquire(SharedText("T-2"));
    EXPECT_EQ(c, a);  // the freed id is reused
    EXPECT_EQ(texts.text(c), "T-2");
    EXPECT_EQ(texts.text(b), "T-1");

    std::vector<HeldObservation> ring;
    for (int i = 0; i < 5000; ++i) {
        MarketObservation o = full_observation();
        o.trade_id = "T-" + std::to_string(i);
        ring.emplace_back(o, texts);
        if (ring.size() > 10) {
            // A slot keeps no pointer to the table, so it must be released before it is erased;
            // otherwise its texts would stay counted.
            ring.front().release(texts);
            ring.erase(ring.begin());
        }
    }
    // The bound is 25: "T-1" and "T-2" from above, up to 11 trade ids and 12 text fields. The
    // actual count is lower, since the ring ends with 10 slots and some fields share a text.
    EXPECT_LE(texts.size(), 2u + 11u + 12u);
    EXPECT_EQ(ring.back().unpack(texts).trade_id, "T-4999");
}

}  // namespace
}  // namespace varnix
