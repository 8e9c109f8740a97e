/*
 * Checks the admission rules on records built in memory, without a browser. raw_read makes a full
 * page record and then overrides single JSON fields, so a test can vary the price, the symbol or
 * the marker and leave the rest alone. Tests that need the result name go through the entry with
 * diagnostics; those that need only the sample use the normalising entry. Together they pin the
 * key order, the order of decisions, the price text, the answer without a record and the search
 * order of the update marker.
 */
#include "trading/tradeworks/chart_quote_admission.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page/chart_quote_data.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// A chart read as the page's market-data program returns it.
json raw_read(json chart_price, json chart_symbol) {
    ChartQuoteData data;
    data.activeTabId = "pending-trades_by-price-tab";
    data.brokerTime = "12:00:01";
    data.brokerZone = "UTC+2";
    data.marketMeter = 61.0;
    data.chartSymbol = chart_symbol;
    data.capturedAt = 1700000000123;
    data.reactCandidate.quoteUpdateIdentity = 1700000000;
    // Keeps the candidate consistent with the price argument: a null price also makes it
    // unreadable.
    data.reactCandidate.readable = !chart_price.is_null();
    json raw = to_json(data);
    // Set on the JSON rather than on the struct, so that tests can also pass text, booleans or
    // null as the price.
    raw["chartPrice"] = std::move(chart_price);
    // The top-level marker is the first one looked up, so the candidate's own marker counts only
    // after a test erases this key.
    raw["chartQuoteUpdateIdentity"] = 1700000000;
    return raw;
}

// Diagnostics of a read that went through. "returned" is none of the outcome names, so a test can
// see that admission replaced it.
const json kReturned = {{"result", "returned"}, {"error_type", nullptr}, {"error_message", nullptr}};

// The two spellings of the asset differ on purpose: "EUR/USD OTC" and "EURUSD_OTC" must meet in
// one canonical form for the quote to count as aligned.
TEST(ChartQuoteAdmission, AnAlignedQuoteIsAdmittedWithEveryKeyInOrder) {
    const json raw = raw_read(1.2345, "EUR/USD OTC");
    const auto [sample, diagnostics] = admit_chart_quote_read(raw, kReturned, "EURUSD_OTC");
    std::vector<std::string> keys;
    for (const auto& item : sample.items()) keys.push_back(item.key());
    // Follows the order of the assignments in admit. The last two keys are conditional there, and
    // both appear here because the quote is admitted and its comparison was built.
    const std::vector<std::string> expected_keys = {
        "price",          "price_text",         "broker_time",           "broker_zone",
        "market_meter",   "active_tab_id",      "price_source",          "chart_symbol",
        "chart_symbol_canonical", "expected_asset_canonical", "chart_identity_status", "captured_at",
        "local_time",     "usable",             "quote_update_identity", "price_source_comparison"};
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(sample["price"], 1.2345);
    EXPECT_EQ(sample["price_text"], "1.2345");
    EXPECT_EQ(sample["broker_time"], "12:00:01");
    EXPECT_EQ(sample["broker_zone"], "UTC+2");
    EXPECT_EQ(sample["market_meter"], 61.0);
    EXPECT_EQ(sample["active_tab_id"], "pending-trades_by-price-tab");
    EXPECT_EQ(sample["price_source"], "chart_quote");
    EXPECT_EQ(sample["chart_symbol"], "EUR/USD OTC");
    EXPECT_EQ(sample["chart_symbol_canonical"], "EURUSD_OTC");
    EXPECT_EQ(sample["expected_asset_canonical"], "EURUSD_OTC");
    EXPECT_EQ(sample["chart_identity_status"], "aligned");
    EXPECT_EQ(sample["captured_at"], 1700000000123);
    EXPECT_TRUE(sample["local_time"].is_number_float());
    // The sample took its reading earlier from the same monotonic clock, so it can't be later than
    // a reading taken now.
    EXPECT_LE(sample["local_time"].get<double>(), monotonic_seconds());
    EXPECT_EQ(sample["usable"], true);
    EXPECT_EQ(sample["quote_update_identity"], 1700000000);
    const json& selected = sample["price_source_comparison"]["selected"];
    EXPECT_EQ(selected["selection_candidate"], "chart_quote");
    EXPECT_EQ(selected["source"], "chart_quote");
    EXPECT_EQ(selected["normalized_price"], 1.2345);
    EXPECT_EQ(selected["usable"], true);
    EXPECT_EQ(diagnostics["result"], "readable");
    // The reader's diagnostics said "returned", so "readable" here shows that the final outcome
    // was written back into the comparison.
    EXPECT_EQ(sample["price_source_comparison"]["errors"]["read_result"], "readable");
}

// Runs each row through the entry with diagnostics and checks that sample, comparison and
// diagnostics tell the same outcome.
TEST(ChartQuoteAdmission, DecisionOrder) {
    struct Case {
        // Printed with each failed check, to tell which row it came from.
        const char* name;
        json chart_price;
        json chart_symbol;
        json expected_asset;
        const char* status;
        const char* candidate;
        const char* result;
        bool admitted;
    };
    // Some rows differ in one detail only. "EUR/USD OTC" against "EUR/USD" shows that the OTC part
    // belongs to the identity, while "eur usd" still matches "EUR/USD". The symbol " / " leaves no
    // identity and counts as missing, even when no asset is expected. The text "1,234.5" is
    // refused, but " 1234.5 " with outer blanks is read as 1234.5.
    const Case cases[] = {
        {"aligned", 1.2345, "EUR/USD OTC", "EURUSD_OTC", "aligned", "chart_quote", "readable", true},
        {"no expected asset", 1.2345, "EUR/USD OTC", nullptr, "identified_without_expected_asset", "chart_quote",
         "readable", true},
        {"other asset", 1.2345, "EUR/USD OTC", "EUR/USD", "mismatch", "chart_quote_rejected_asset_mismatch",
         "asset_identity_rejected", false},
        {"no symbol", 1.2345, nullptr, "EURUSD_OTC", "missing_chart_symbol", "chart_quote_rejected_missing_symbol",
         "asset_identity_rejected", false},
        {"blank symbol", 1.2345, " / ", nullptr, "missing_chart_symbol", "chart_quote_rejected_missing_symbol",
         "asset_identity_rejected", false},
        {"no price", nullptr, "EUR/USD OTC", "EURUSD_OTC", "unavailable", "chart_quote_unavailable", "null_price",
         false},
        // The page writes 0 for a store quote without a price: that is no price, never a quote of 0.
        {"zero price", 0.0, "EUR/USD OTC", "EURUSD_OTC", "unavailable", "chart_quote_unavailable", "null_price",
         false},
        {"negative price", -1.5, "EUR/USD OTC", nullptr, "unavailable", "chart_quote_unavailable", "null_price", false},
        {"mismatch wins over no price", nullptr, "GBP/USD", "EUR/USD", "mismatch",
         "chart_quote_rejected_asset_mismatch", "asset_identity_rejected", false},
        {"text with separators", "1,234.5", "EUR/USD", nullptr, "unavailable", "chart_quote_unavailable", "null_price",
         false},
        {"numeric text", " 1234.5 ", "EUR/USD", "eur usd", "aligned", "chart_quote", "readable", true},
        {"boolean", true, "EUR/USD", nullptr, "unavailable", "chart_quote_unavailable", "null_price", false},
    };
    for (const Case& c : cases) {
        const auto [sample, diagnostics] =
            admit_chart_quote_read(raw_read(c.chart_price, c.chart_symbol), kReturned, c.expected_asset);
        // Stops the test before the lookups below, which need an object. A refused quote must
        // still give a sample; only a missing record gives null.
        ASSERT_TRUE(sample.is_object()) << c.name;
        EXPECT_EQ(sample["chart_identity_status"], c.status) << c.name;
        EXPECT_EQ(sample["usable"], c.admitted) << c.name;
        EXPECT_EQ(sample["price"].is_null(), !c.admitted) << c.name;
        EXPECT_EQ(sample["price_text"].is_null(), !c.admitted) << c.name;
        // Both arms are wrapped in json because a conditional needs one common type for the string
        // and the null.
        EXPECT_EQ(sample["price_source"], c.admitted ? json("chart_quote") : json(nullptr)) << c.name;
        // Tested with contains, since a refused sample lacks the key altogether, unlike price and
        // price_text, which are present as null.
        EXPECT_EQ(sample.contains("quote_update_identity"), c.admitted) << c.name;
        EXPECT_EQ(sample["price_source_comparison"]["selected"]["selection_candidate"], c.candidate) << c.name;
        EXPECT_EQ(sample["price_source_comparison"]["selected"]["usable"], c.admitted) << c.name;
        EXPECT_EQ(diagnostics["result"], c.result) << c.name;
        EXPECT_EQ(sample["price_source_comparison"]["errors"]["read_result"], c.result) << c.name;
    }
}

TEST(ChartQuoteAdmission, PriceTextIsTheShortestTextWithAFraction) {
    // A whole number gets ".0", so 100 reads "100.0". Very small and very large values switch to
    // an exponent: 0.00001 gives "1e-05" and 1e16 gives "1e+16". The sum 0.1 + 0.2 needs all 17
    // digits, because "0.3" would read back as a different double.
    const std::pair<double, const char*> cases[] = {
        {100.0, "100.0"}, {1.08512, "1.08512"}, {0.00001, "1e-05"}, {1e16, "1e+16"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& [price, text] : cases) {
        // No asset is expected here, so having a symbol at all is enough for the price to be
        // admitted and its text written.
        const json sample = normalize_react_chart_quote_sample(raw_read(price, "BTC"));
        EXPECT_EQ(sample["price_text"], text) << price;
    }
}

TEST(ChartQuoteAdmission, NoRecordGivesNoSampleAndKeepsTheReadersResult) {
    // A failed read: there is no record, only the reader's account of the error, which has to
    // survive admission unchanged.
    const json browser_error = {
        {"result", "browser_error"}, {"error_type", "BrowserSessionError"}, {"error_message", "tab crashed"}};
    const auto [sample, diagnostics] = admit_chart_quote_read(nullptr, browser_error, "EURUSD");
    EXPECT_TRUE(sample.is_null());
    EXPECT_EQ(diagnostics["result"], "browser_error");
    EXPECT_EQ(diagnostics["error_type"], "BrowserSessionError");
    // Without a sample the comparison sits in the diagnostics, and it carries the reader's own
    // result instead of an admission outcome.
    EXPECT_EQ(diagnostics["price_source_comparison"]["errors"]["read_result"], "browser_error");
    EXPECT_EQ(diagnostics["price_source_comparison"]["reader"]["execution_state"], "browser_error");

    // An array is valid JSON but not a record, so it is treated like a missing one. The expected
    // asset is left at its default and plays no part.
    const auto [no_sample, unnamed] = admit_chart_quote_read(json::array(), json{{"result", ""}});
    EXPECT_TRUE(no_sample.is_null());
    EXPECT_EQ(unnamed["result"], "unavailable");
    EXPECT_TRUE(normalize_react_chart_quote_sample("text").is_null());
}

// "AUD/CAD OTC" and "AUDCAD-otc" must reach the same identity, though separators and letter case
// differ.
TEST(ChartQuoteAdmission, NormalisingAHeldRecordBuildsItsComparisonWithoutDiagnostics) {
    const json sample = normalize_react_chart_quote_sample(raw_read(1.5, "AUD/CAD OTC"), "AUDCAD-otc");
    EXPECT_EQ(sample["chart_identity_status"], "aligned");
    const json& comparison = sample["price_source_comparison"];
    // This entry does not write an outcome back, so the value is what the comparison builder gives
    // for empty diagnostics, not "readable".
    EXPECT_EQ(comparison["errors"]["read_result"], "returned");
    EXPECT_EQ(comparison["reader"]["execution_state"], "captured");
    EXPECT_EQ(comparison["selected"]["selection_candidate"], "chart_quote");
    EXPECT_EQ(comparison["selected"]["normalized_price"], 1.5);
}

TEST(ChartQuoteUpdateMarker, FirstPresentSourceWins) {
    json explicit_null = raw_read(1.0, "X");
    // The candidate still holds 1700000000, so a null answer proves that the search stopped at the
    // present key.
    explicit_null["chartQuoteUpdateIdentity"] = nullptr;
    EXPECT_TRUE(chart_quote_update_identity(explicit_null).is_null());

    json from_candidate = raw_read(1.0, "X");
    // The key has to be erased; setting it to null would end the search, as the case above shows.
    from_candidate.erase("chartQuoteUpdateIdentity");
    from_candidate["reactCandidate"]["quoteUpdateIdentity"] = "t-9";
    EXPECT_EQ(chart_quote_update_identity(from_candidate), "t-9");

    // Copied from the record above, so the top-level key is already gone and erasing the
    // candidate's marker leaves only the metadata.
    json from_metadata = from_candidate;
    from_metadata["reactCandidate"].erase("quoteUpdateIdentity");
    from_metadata["reactCandidate"]["quoteUpdateMetadata"] = {{"time", {{"value", 42}, {"valueState", "numeric"}}}};
    EXPECT_EQ(chart_quote_update_identity(from_metadata), 42);

    json no_candidate = from_candidate;
    // With text in place of the candidate object there is nowhere left to look, and the answer is
    // null.
    no_candidate["reactCandidate"] = "broken";
    EXPECT_TRUE(chart_quote_update_identity(no_candidate).is_null());

    // An admitted sample carries the marker even when it is null.
    EXPECT_TRUE(normalize_react_chart_quote_sample(explicit_null)["quote_update_identity"].is_null());
    // Needed beside the check above: operator[] on a non-const json adds a missing key as null, so
    // that check would pass even if the sample had no marker key.
    EXPECT_TRUE(normalize_react_chart_quote_sample(explicit_null).contains("quote_update_identity"));
}

}  // namespace
}  // namespace varnix
