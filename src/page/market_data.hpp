// In-page market-data reads: one script run returns every market fact of a sample. The chart
// reads never raise, never navigate and take no trade-view access; the gated read samples the
// Pending price under trade-view access.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"
#include "page/chart_quote_data.hpp"

namespace varnix {

inline constexpr const char* EXPECTED_NORMAL_TRADING_VIEW = "closed-trades-tab";

using ChartQuoteRead = std::pair<std::optional<ChartQuoteData>, ChartQuoteReadDiagnostics>;

ChartQuoteRead read_chart_quote_data_with_diagnostics(BrowserSession& browser);
// The chart program ("read_chart_quote_data.js"): its one argument, and its result as a record
// (nothing when it gave none), for callers that run it inside a program of their own.
nlohmann::ordered_json chart_quote_program_argument();
std::optional<ChartQuoteData> chart_quote_data_from_program_result(nlohmann::ordered_json result);
std::optional<ChartQuoteData> read_chart_quote_data(BrowserSession& browser);

// The same read inside trade-view access: a sampler unless `reconciliation`, which waits.
ChartQuoteRead read_pending_asset_price_data_with_diagnostics(BrowserSession& browser, bool reconciliation = false);
std::optional<ChartQuoteData> read_pending_asset_price_data(BrowserSession& browser, bool reconciliation = false);

struct NormalTradingViewEvidence {
    bool usable = false;
    std::optional<std::string> source;  // "literal_active_tab_id" or "closed_divider_state"
    std::optional<std::string> reason;  // "unexpected_active_tab_id" or "closed_view_unconfirmed"
    nlohmann::ordered_json active_tab_id;
    nlohmann::ordered_json closed_view;  // the input's record, else null
};

// Classifies any record with `activeTabId` and `closedView`; anything else counts as empty.
NormalTradingViewEvidence normal_trading_view_evidence(const nlohmann::ordered_json& data);
NormalTradingViewEvidence normal_trading_view_evidence(const ChartQuoteData& data);
nlohmann::ordered_json to_json(const NormalTradingViewEvidence& evidence);

// The meter's text content, or null without the element; the client's failures pass through.
std::optional<std::string> read_market_meter_text(BrowserSession& browser);

}  // namespace varnix
