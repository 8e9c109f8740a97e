/*
 * Checks how a price source comparison record is built from a raw browser capture and the reader's
 * diagnostics. raw_read supplies a full capture, and the tests pass it as is, alter single fields
 * or replace it with an older flat shape. The later tests follow the record onward: a selected
 * price is applied, then the observation context is attached, and finally a record is taken out of
 * a sample or its diagnostics. Null is used throughout as an answer of its own, meaning that
 * nothing is known, and is kept apart from false and zero.
 */
#include "observation/price_source_comparison.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

// Built through ChartQuoteData and to_json, so the tests see the keys the serialiser really
// writes. The pending price (1234.5) and the chart price (1.08421) differ, so a record that mixed
// up the two sources would fail.
Json raw_read() {
    ChartQuoteData d;
    d.activeTabId = "closed-trades-tab";
    d.viewState = "closed-trades-tab";
    d.price = 1234.5;
    d.priceText = "1,234.50";
    // The blanks around the text are deliberate: original_text must come back with them, while the
    // numeric price is 1234.5.
    d.pendingCandidate = {true, " 1,234.50 ", 1234.5, "numeric", true, std::nullopt};
    d.chartPrice = 1.08421;
    d.chartSymbol = "EURUSD";
    // The quote is text here and a number in normalizedNumericPrice, so the record has to carry
    // the raw value, its type and the number side by side.
    d.reactCandidate.rawQuoteValue = "1.08421";
    d.reactCandidate.rawQuoteValueType = "string";
    d.reactCandidate.rawQuotePropertyPresent = true;
    d.reactCandidate.rawValueState = "string";
    d.reactCandidate.normalizedNumericPrice = 1.08421;
    d.reactCandidate.readable = true;
    d.reactCandidate.unavailableReason = std::nullopt;
    d.reactCandidate.chartSymbol = "EURUSD";
    d.reactCandidate.symbolState = "string";
    d.reactCandidate.symbolUnavailableReason = std::nullopt;
    // One entry is enough for the metadata to count as available; CandidateEdgeCases empties this
    // object to get the opposite answer.
    d.reactCandidate.quoteUpdateMetadata = {
        {"time", {{"value", 5}, {"valueState", "numeric"}, {"valueType", "number"}}}};
    d.reactCandidate.quoteUpdateMetadataReason = std::nullopt;
    d.capturedAt = 1765000000000;
    d.capturedPerformanceNow = 1234.5;
    return to_json(d);
}

TEST(PriceSourceComparison, ReaderPathsGiveTheirReaderFields) {
    struct Case {
        Json raw;
        Json diagnostics;
        // Json rather than bool, because null is a third answer: the diagnostics do not tell
        // whether the reader ran.
        Json invoked;
        Json attempted;
        const char* execution_state;
        // Null here goes with a record that lacks the key altogether, which the contains check in
        // the loop confirms.
        Json not_attempted_reason;
        const char* read_result;
    };
    // With null diagnostics the result follows from the capture: an object gives "returned", null
    // gives "unavailable". The result "trade_view_access_busy" appears twice on purpose. As a bare
    // result it leaves reader_invoked null, but the diagnostics made by blocked_by_view_ownership
    // yield true. An unknown result such as "something_else" is passed on as read_result, with
    // state "unknown" and both reader flags null.
    const Case cases[] = {
        {raw_read(), {{"result", "returned"}}, true, true, "captured", nullptr, "returned"},
        {nullptr,
         {{"result", "unavailable"}},
         true,
         true,
         "capture_returned_unavailable",
         nullptr,
         "unavailable"},
        {nullptr, nullptr, true, true, "capture_returned_unavailable", nullptr, "unavailable"},
        {raw_read(), nullptr, true, true, "captured", nullptr, "returned"},
        {nullptr,
         {{"result", "browser_error"}, {"error_type", "BrowserSessionError"}},
         true,
         true,
         "browser_error",
         nullptr,
         "browser_error"},
        {nullptr, {{"result", "other_read_error"}}, true, true, "reader_error", nullptr, "other_read_error"},
        {nullptr,
         {{"result", "driver_access_unavailable"}},
         false,
         false,
         "skipped_due_to_driver_access",
         "driver_access_unavailable",
         "driver_access_unavailable"},
        {nullptr,
         {{"result", "trade_view_access_busy"}},
         nullptr,
         false,
         "blocked_by_view_ownership",
         "trade_view_access_busy",
         "trade_view_access_busy"},
        {nullptr,
         {{"result", "closed_validation_view_owned"}},
         true,
         false,
         "blocked_by_view_ownership",
         "closed_validation_view_owned",
         "closed_validation_view_owned"},
        {nullptr,
         {{"result", "reader_not_attempted"},
          {"reader_invoked", false},
          {"reader_attempted", false},
          {"not_attempted_reason", "trade_lifecycle"},
          {"suspension_reason", "trade_lifecycle"}},
         false,
         false,
         "skipped_due_to_suspension",
         "trade_lifecycle",
         "reader_not_attempted"},
        {nullptr,
         {{"result", "reader_not_attempted"}},
         false,
         false,
         "not_attempted",
         "reader_not_attempted",
         "reader_not_attempted"},
        {nullptr, {{"result", "something_else"}}, nullptr, nullptr, "unknown", nullptr, "something_else"},
        {nullptr, to_json(ChartQuoteReadDiagnostics::blocked_by_view_ownership("trade_view_access_busy")),
         true, false, "blocked_by_view_ownership", "trade_view_access_busy", "trade_view_access_busy"},
    };
    for (const auto& c : cases) {
        const Json r = build_price_source_comparison(c.raw, c.diagnostics);
        // Puts the row's diagnostics into the failure message, since the rows have no names.
        SCOPED_TRACE(c.diagnostics.dump());
        const Json& reader = r["reader"];
        EXPECT_EQ(reader["reader_invoked"], c.invoked);
        EXPECT_EQ(reader["reader_attempted"], c.attempted);
        EXPECT_EQ(reader["execution_state"], c.execution_state);
        // The default turns a missing key into null so that one comparison serves all rows; the
        // next check then requires the key exactly when the attempt is false.
        EXPECT_EQ(reader.value("not_attempted_reason", Json()), c.not_attempted_reason);
        EXPECT_EQ(reader.contains("not_attempted_reason"), c.attempted == false);
        EXPECT_EQ(r["errors"]["read_result"], c.read_result);
        // A null attempted is not equal to false, so the "something_else" row takes the second
        // branch and expects "not_captured".
        if (c.attempted == false) {
            EXPECT_EQ(r["pending"]["value_state"], "not_attempted");
            EXPECT_EQ(r["react"]["raw_value_state"], "not_attempted");
            // Null and not false: without an attempt nothing can be said about whether a pending
            // price was there.
            EXPECT_TRUE(r["pending"]["available"].is_null());
        } else if (!c.raw.is_object()) {
            EXPECT_EQ(r["pending"]["value_state"], "not_captured");
            EXPECT_EQ(r["react"]["unavailable_reason"], "browser_capture_unavailable");
        }
    }
}

TEST(PriceSourceComparison, RecordShapeFromARead) {
    const Json r = build_price_source_comparison(raw_read(), Json{{"result", "returned"}});
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // Comparing vectors fixes the order of the keys as well as their names. The expected order is
    // not alphabetical, so it also depends on Json keeping insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "capture_scope", "pending", "react", "ui",
                                              "reader", "selected", "timing", "errors"}));
    EXPECT_EQ(r["pending"]["numeric_price"], 1234.5);
    EXPECT_EQ(r["pending"]["original_text"], " 1,234.50 ");
    EXPECT_EQ(r["pending"]["node_found"], true);
    EXPECT_EQ(r["react"]["raw_quote_value"], "1.08421");
    EXPECT_EQ(r["react"]["raw_quote_value_type"], "string");
    EXPECT_EQ(r["react"]["normalized_numeric_price"], 1.08421);
    EXPECT_EQ(r["react"]["chart_symbol_canonical"], "EURUSD");
    EXPECT_EQ(r["react"]["quote_update_metadata_available"], true);
    EXPECT_TRUE(r["react"]["quote_update_metadata_reason"].is_null());
    // The capture does carry a "time" entry in its metadata, yet the record must not draw a
    // conclusion about freshness from it.
    EXPECT_EQ(r["react"]["freshness_classification"], "not_inferred");
    EXPECT_EQ(r["ui"]["active_tab_id"], "closed-trades-tab");
    EXPECT_EQ(r["ui"]["view_observed"], true);
    EXPECT_EQ(r["timing"]["browser_captured_at_epoch_ms"], 1765000000000);
    // Building a record selects nothing; the source stays null until apply_selected_price fills
    // it.
    EXPECT_TRUE(r["selected"]["source"].is_null());
}

TEST(PriceSourceComparison, CandidateEdgeCases) {
    Json raw = raw_read();
    // Replaces the whole candidate, so no reason is supplied and the value state has to serve as
    // one. nodeFound is the number 1, and the record must turn it into a real boolean, because a
    // JSON 1 does not equal true.
    raw["pendingCandidate"] = {{"readable", false}, {"valueState", "conversion_failed"}, {"nodeFound", 1}};
    // An empty object is treated like missing metadata, and a reason is then filled in although
    // the capture has none.
    raw["reactCandidate"]["quoteUpdateMetadata"] = Json::object();
    raw["reactCandidate"]["readable"] = false;
    raw["reactCandidate"]["rawValueState"] = "null";
    Json r = build_price_source_comparison(raw, nullptr);
    EXPECT_EQ(r["pending"]["available"], false);
    EXPECT_EQ(r["pending"]["unavailable_reason"], "conversion_failed");
    EXPECT_EQ(r["pending"]["node_found"], true);
    EXPECT_EQ(r["react"]["quote_update_metadata_available"], false);
    EXPECT_EQ(r["react"]["quote_update_metadata_reason"],
              "react_store_exposes_no_recognized_update_metadata");
    // This is the text "null" taken over from rawValueState, not a JSON null.
    EXPECT_EQ(r["react"]["unavailable_reason"], "null");

    // A capture of the older shape.
    const Json legacy = {
        {"price", 0}, {"priceText", "0.00"}, {"chartPrice", nullptr}, {"chartSymbol", " EUR/USD "}};
    // Without candidate objects the states come from the flat fields. A price of 0 is still a
    // price, so it is "numeric_zero" and available, whereas a null chartPrice is unreadable.
    r = build_price_source_comparison(legacy, nullptr);
    EXPECT_EQ(r["pending"]["value_state"], "numeric_zero");
    EXPECT_EQ(r["pending"]["available"], true);
    EXPECT_EQ(r["react"]["raw_value_state"], "null");
    EXPECT_EQ(r["react"]["unavailable_reason"], "legacy_react_value_unreadable");
    // The symbol stays as it was read, blanks and slash included.
    EXPECT_EQ(r["react"]["chart_symbol"], " EUR/USD ");
    EXPECT_EQ(r["react"]["quote_update_metadata_reason"], "legacy_capture_has_no_store_metadata");
    // A whole number reports its type as "int". The missing price field means that no pending node
    // was found.
    r = build_price_source_comparison(Json{{"chartPrice", 2}}, nullptr);
    EXPECT_EQ(r["react"]["raw_quote_value_type"], "int");
    EXPECT_EQ(r["pending"]["node_found"], false);
    EXPECT_EQ(r["pending"]["unavailable_reason"], "legacy_pending_value_unreadable");
}

TEST(PriceSourceComparison, SelectionAndContext) {
    Json r = apply_selected_price(build_price_source_comparison(raw_read(), nullptr),
                                  {"chart_quote", "chart_quote", true, 1});
    EXPECT_TRUE(r["selected"]["normalized_price"].is_null());  // a boolean is no price
    EXPECT_EQ(r["selected"]["usable"], true);
    // A record that is not an object comes back unchanged instead of raising an error.
    EXPECT_EQ(apply_selected_price("x", {}), "x");

    ComparisonContext context;
    context.expected_asset = "EUR/USD";
    context.observation_epoch = 3;
    context.phase = "idle";
    context.cycle_index = 7;
    context.read_started_monotonic = 10.0;
    // Half a second before the start, so the plain difference would be -0.5; the duration is
    // expected to stop at 0.0.
    context.read_completed_monotonic = 9.5;
    r = attach_price_source_context(r, context);
    EXPECT_EQ(r["expected_canonical_asset"], "EURUSD");
    // "EUR/USD" and the captured "EURUSD" match because the expected asset is compared in
    // canonical form.
    EXPECT_EQ(r["react"]["symbol_matches_expected"], true);
    EXPECT_EQ(r["timing"]["read_duration_seconds"], 0.0);
    EXPECT_EQ(r["observation_epoch"], 3);
    EXPECT_EQ(r["cycle_index"], 7);
    EXPECT_EQ(r["phase"], "idle");

    // The context is attached a second time to the same record, so the earlier true has to be
    // overwritten. Without an expected asset the answer is null, not a mismatch.
    context.expected_asset = nullptr;
    r = attach_price_source_context(r, context);
    EXPECT_TRUE(r["react"]["symbol_matches_expected"].is_null());
    // A missing end time gives no duration at all, which differs from the 0.0 above.
    context.read_completed_monotonic = nullptr;
    EXPECT_TRUE(attach_price_source_context(r, context)["timing"]["read_duration_seconds"].is_null());
}

TEST(PriceSourceComparison, FromSample) {
    Json own = build_price_source_comparison(raw_read(), nullptr);
    Json sample = {
        {"price", 1.1}, {"price_source", "chart_quote"}, {"usable", true}, {"price_source_comparison", own}};
    // The result must be a deep copy: changing it may not reach the record still held by the
    // sample.
    Json copy = comparison_from_sample(sample, nullptr);
    copy["errors"]["read_result"] = "changed";
    EXPECT_EQ(sample["price_source_comparison"]["errors"]["read_result"], "returned");

    // This sample has no record of its own, so one is built from its flat fields, and its price,
    // source and usable flag become the selection. The result "readable" counts as an attempted
    // read.
    Json gap = comparison_from_sample(
        Json{{"price", 1.1}, {"price_source", "chart_quote"}, {"usable", true}, {"activeTabId", "x-tab"}},
        Json{{"result", "readable"}});
    EXPECT_EQ(gap["ui"]["active_tab_id"], "x-tab");
    EXPECT_EQ(gap["selected"]["source"], "chart_quote");
    EXPECT_EQ(gap["selected"]["normalized_price"], 1.1);
    EXPECT_EQ(gap["selected"]["usable"], true);
    EXPECT_EQ(gap["reader"]["reader_attempted"], true);

    // With no sample, a finished record inside the diagnostics is handed back as it stands.
    Json from_diagnostics = comparison_from_sample(nullptr, Json{{"price_source_comparison", own}});
    EXPECT_EQ(from_diagnostics, own);
}

}  // namespace
}  // namespace varnix
