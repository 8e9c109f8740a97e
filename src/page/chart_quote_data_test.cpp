/*
 * Pins the JSON shape of the market-read record and its diagnostics without a browser. A full page
 * record goes through chart_quote_data_from_json and back through to_json, malformed input shows
 * which values are dropped, and the diagnostics factories are checked in their serialized form.
 * The cases share no state and can run in any order.
 */
#include "page/chart_quote_data.hpp"

#include <gtest/gtest.h>

namespace varnix {
namespace {

TEST(ChartQuoteData, RoundTripsThePagesRecord) {
    const auto page = nlohmann::ordered_json::parse(R"({
        "activeTabId": "closed-trades-tab", "viewState": "closed-trades-tab",
        "closedView": {"candidateFound": true, "candidateVisible": true, "parentFound": true,
                       "parentActive": true, "tabActive": true, "candidateId": "closed", "usable": true},
        "price": 1234.5, "priceText": "1,234.50",
        "pendingCandidate": {"nodeFound": true, "originalText": " 1,234.50 ", "numericPrice": 1234.5,
                             "valueState": "numeric", "readable": true, "unavailableReason": null},
        "brokerTime": "12:00:01", "brokerZone": "UTC+2", "marketMeter": 92, "chartPrice": 1.08421,
        "chartSymbol": "EURUSD_otc",
        "reactCandidate": {"rawQuoteValue": "1.08421", "rawQuoteValueType": "string",
                           "rawQuotePropertyPresent": true, "rawValueState": "string",
                           "normalizedNumericPrice": 1.08421, "readable": true, "unavailableReason": null,
                           "chartSymbol": "EURUSD_otc", "symbolState": "string", "symbolUnavailableReason": null,
                           "chartIdentity": {"canvas_count": 1}, "storeMetadata": {"quote_found": true},
                           "quoteUpdateMetadata": {"time": {"value": 17, "valueState": "numeric", "valueType": "number"}},
                           "quoteUpdateMetadataReason": null, "quoteUpdateIdentity": 17,
                           "quoteUpdateIdentityState": "numeric"},
        "chartQuoteUpdateIdentity": 17, "chartQuoteUpdateIdentityState": "numeric",
        "capturedAt": 1765000000000, "capturedPerformanceNow": 812.25})");
    const auto data = chart_quote_data_from_json(page);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->pendingCandidate.originalText, " 1,234.50 ");
    EXPECT_EQ(data->reactCandidate.rawQuotePropertyPresent, true);
    // Key order counts here, because ordered_json keeps objects as a sequence and compares them
    // element by element. Numbers compare by value across kinds, so marketMeter 92 still matches
    // after being stored as the double 92.0.
    EXPECT_EQ(to_json(*data), page);
}

TEST(ChartQuoteData, WrongKindsReadAsMissing) {
    // Only a JSON object gives a record; an array or a bare string gives nullopt rather than a
    // record of defaults.
    EXPECT_FALSE(chart_quote_data_from_json(nlohmann::ordered_json::array()));
    EXPECT_FALSE(chart_quote_data_from_json(nlohmann::ordered_json("x")));
    // The text "12" is not converted to a number, so price stays empty, yet one bad key does not
    // reject the whole record.
    const auto data = chart_quote_data_from_json(nlohmann::ordered_json{{"price", "12"}, {"chartSymbol", 5}});
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->price);
    EXPECT_EQ(data->chartSymbol, 5);  // any type passes through
    // A read error leaves rawQuotePropertyPresent out of the record.
    EXPECT_FALSE(to_json(ChartQuoteCandidate{}).contains("rawQuotePropertyPresent"));
}

TEST(ChartQuoteReadDiagnostics, Forms) {
    using D = ChartQuoteReadDiagnostics;
    // Comparing the dumped text fixes the key order and requires the error fields to appear as
    // null, not be left out.
    EXPECT_EQ(to_json(D::returned()).dump(),
              R"({"result":"returned","error_type":null,"error_message":null})");
    EXPECT_EQ(to_json(D::unavailable())["result"], "unavailable");
    EXPECT_EQ(to_json(D::browser_error("BrowserSessionError", "gone"))["error_message"], "gone");
    // The blocked form replaces the error fields, and its one reason is repeated under result,
    // not_attempted_reason and ownership_state.
    EXPECT_EQ(to_json(D::blocked_by_view_ownership("closed_validation_view_owned")).dump(),
              R"({"result":"closed_validation_view_owned","reader_invoked":true,"reader_attempted":false,)"
              R"("read_execution_state":"blocked_by_view_ownership","not_attempted_reason":)"
              R"("closed_validation_view_owned","ownership_state":"closed_validation_view_owned"})");
}

}  // namespace
}  // namespace varnix
