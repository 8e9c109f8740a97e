/*
 * Checks the value rules of the observation records: asset identity, chart quote eligibility,
 * phase lookup, text and number conversion, and the shape of the JSON output. Most cases feed a
 * raw JSON value to one function and compare the result, with absent expected wherever the input
 * is unusable. The two tables print the failing input, so a row can be found from the message.
 */
#include "observation/observation_records.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

TEST(CanonicalAssetIdentity, Table) {
    struct Case {
        Json value;
        std::optional<std::string> identity;
    };
    // Values that aren't text are converted first, then filtered: 1.5 becomes "1.5" and loses its
    // dot, and true becomes "True" before it is upper-cased. Bytes outside ASCII are dropped, not
    // transliterated, so "Ünïcode/USD" keeps only "ncodeUSD".
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"/-/", std::nullopt},
        {"EUR/USD (OTC)", "EURUSD_OTC"},
        {"eur usd otc", "EURUSD_OTC"},
        {"EURUSD_OTC", "EURUSD_OTC"},
        {"EUR/USD", "EURUSD"},
        {"AUD/CAD OTC", "AUDCAD_OTC"},
        {"AUDCAD-otc", "AUDCAD_OTC"},
        {"AUD/CAD", "AUDCAD"},
        {"OTC", "OTC"},
        {"XOTC", "X_OTC"},
        {"  gbp/jpy  ", "GBPJPY"},
        {"Ünïcode/USD", "NCODEUSD"},
        {123, "123"},
        {1.5, "15"},
        {true, "TRUE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_asset_identity(c.value), c.identity) << c.value.dump();
        // A row without an identity has nothing to feed back in.
        if (c.identity) {
            // Idempotent.
            EXPECT_EQ(canonical_asset_identity(*c.identity), c.identity) << c.value.dump();
        }
    }
}

TEST(ChartQuoteAssetIdentity, PrefersNonEmptyChartSymbol) {
    // An empty chart_symbol doesn't hide the second key.
    EXPECT_EQ(chart_quote_asset_identity({{"chart_symbol", ""}, {"chartSymbol", "EUR/USD"}}), "EURUSD");
    EXPECT_EQ(chart_quote_asset_identity({{"chart_symbol", "GBP/USD"}, {"chartSymbol", "EUR/USD"}}),
              "GBPUSD");
    EXPECT_EQ(chart_quote_asset_identity({{"chartSymbol", nullptr}}), std::nullopt);
    // An array or a bare string is no record, even when it holds a valid symbol.
    EXPECT_EQ(chart_quote_asset_identity(Json::array({"EURUSD"})), std::nullopt);
    EXPECT_EQ(chart_quote_asset_identity("EURUSD"), std::nullopt);
}

TEST(ChartQuoteEligibility, Table) {
    const Json chart = {{"price_source", "chart_quote"}, {"chart_symbol", "EUR/USD OTC"}};
    const Json chart_no_symbol = {{"price_source", "chart_quote"}};
    const Json other = {{"price_source", "pending"}, {"chart_symbol", "GBP/USD"}};
    const Json untagged = {{"price", 1.0}};
    struct Case {
        Json sample;
        Json expected;
        bool eligible;
    };
    // The rows cover the early exits as well as the comparison: a value that is no record fails, a
    // blank expected asset accepts any identified chart quote, and a GBP/USD sample passes for
    // EUR/USD because its source is "pending". The last row needs the source trimmed and the
    // symbol taken from chartSymbol.
    const Case cases[] = {
        {"not a record", nullptr, false},
        {nullptr, nullptr, false},
        {chart, nullptr, true},
        {chart, "eurusd_otc", true},
        {chart, "EUR/USD", false},
        {chart, "  ", true},  // no expected identity
        {chart_no_symbol, nullptr, false},
        {chart_no_symbol, "EUR/USD", false},
        {other, "EUR/USD", true},
        {untagged, "EUR/USD", true},
        {Json{{"price_source", " chart_quote "}, {"chartSymbol", "EUR/USD"}}, "EURUSD", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chart_quote_is_asset_eligible(c.sample, c.expected), c.eligible)
            << c.sample.dump() << " / " << c.expected.dump();
    }
}

TEST(ObservationPhase, MapsTextByValue) {
    EXPECT_EQ(observation_phase_from(" Active_Trade "), ObservationPhase::ACTIVE_TRADE);
    EXPECT_EQ(observation_phase_from("IDLE"), ObservationPhase::IDLE);
    EXPECT_EQ(observation_phase_from("suspended"), std::nullopt);
    // 3 is the position of SETTLEMENT in the enum, but only text is looked up.
    EXPECT_EQ(observation_phase_from(3), std::nullopt);
    EXPECT_EQ(observation_phase_value(ObservationPhase::CONFLUENCE), "confluence");
}

TEST(NormalisedValues, TextAndFiniteNumber) {
    EXPECT_EQ(normalized_text("  a b  "), "a b");
    EXPECT_EQ(normalized_text(" \t"), std::nullopt);
    // The float keeps its ".0", so it reads differently from the integer 100.
    EXPECT_EQ(normalized_text(100.0), "100.0");
    EXPECT_EQ(finite_number(" 1.25 "), 1.25);
    EXPECT_EQ(finite_number("1e3"), 1000.0);
    EXPECT_EQ(finite_number(7), 7.0);
    EXPECT_EQ(finite_number("nan"), std::nullopt);
    EXPECT_EQ(finite_number("inf"), std::nullopt);
    // The whole text must parse; a valid start such as "1.2" is not enough.
    EXPECT_EQ(finite_number("1.2.3"), std::nullopt);
    EXPECT_EQ(finite_number(true), std::nullopt);
    EXPECT_EQ(finite_number(Json::object()), std::nullopt);
}

TEST(ObservationAsDict, HoldsEveryFieldAndPhaseText) {
    MarketObservation o;
    o.sequence = 4;
    o.price = 1.1;
    o.phase = ObservationPhase::IDLE;
    o.captured_at = 1765000000000;
    const Json j = observation_as_dict(o);
    // Absent fields keep their keys, so all 25 are there although only four fields were set.
    // Adding or dropping a key means changing this number.
    EXPECT_EQ(j.size(), 25u);
    EXPECT_EQ(j["phase"], "idle");
    EXPECT_EQ(j["captured_at"], 1765000000000);
    EXPECT_TRUE(j["asset"].is_null());
    // Fails if Json becomes a type that sorts its keys, as "asset" would then come first among
    // others.
    EXPECT_EQ(j.begin().key(), "sequence");
    // The typed empty optional selects the overload that returns null instead of an object.
    EXPECT_TRUE(observation_as_dict(std::optional<MarketObservation>{}).is_null());

    QuoteFeedProgressRecord r;
    r.classification = "same_quote_state";
    EXPECT_EQ(quote_feed_progress_record_as_dict(r).size(), 12u);
    EXPECT_TRUE(quote_feed_progress_record_as_dict(std::optional<QuoteFeedProgressRecord>{}).is_null());
}

}  // namespace
}  // namespace varnix
