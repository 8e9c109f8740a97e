/*
 * Runs one in-page program through the registered page client and turns its result into an
 * optional chart record, paired with diagnostics that say why a record is absent. An exception
 * raised during that run ends up in the diagnostics instead of reaching the caller. The
 * pending-price variants first ask for trade-view access, then take the same path. A separate part
 * that needs no browser judges from a record whether the page rests in the expected trades view.
 */
#include "page/market_data.hpp"

#include <exception>

#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"
#include "page/page_errors.hpp"
#include "page/selectors.hpp"
#include "page/view_ownership.hpp"
#include "resources/page_scripts.hpp"

namespace varnix {

nlohmann::ordered_json chart_quote_program_argument() {
    return selectors({"active_trade_tab", "market_price", "current_time", "current_time_zone", "market_meter_value",
                      "chart_canvas", "chart_container", "trade_divider_tabs", "navigation_list_item",
                      "navigation_label", "navigation_link"});
}

std::optional<ChartQuoteData> chart_quote_data_from_program_result(nlohmann::ordered_json result) {
    // The program hands its record over as JSON text; text that is no JSON is no record.
    if (result.is_string())
        result = nlohmann::ordered_json::parse(result.get_ref<const std::string&>(), nullptr, false);
    return chart_quote_data_from_json(result);
}

ChartQuoteRead read_chart_quote_data_with_diagnostics(BrowserSession& browser) {
    try {
        // Built on the first call and reused after it. It sits inside the try, so a failure to
        // build the text also becomes diagnostics, and the next call tries again.
        static const std::string program = page_script_with_selection("read_chart_quote_data.js");
        auto result = client_component().execute(browser, program, chart_quote_program_argument());
        auto data = chart_quote_data_from_program_result(std::move(result));
        if (!data)
            return {std::nullopt, ChartQuoteReadDiagnostics::unavailable()};
        return {std::move(data), ChartQuoteReadDiagnostics::returned()};
    } catch (const std::exception& error) {
        return {std::nullopt, ChartQuoteReadDiagnostics::browser_error(page_detail::failure_type_name(error), error.what())};
    } catch (...) {
        return {std::nullopt, ChartQuoteReadDiagnostics::browser_error("Exception", "unknown failure")};
    }
}

std::optional<ChartQuoteData> read_chart_quote_data(BrowserSession& browser) {
    return read_chart_quote_data_with_diagnostics(browser).first;
}

ChartQuoteRead read_pending_asset_price_data_with_diagnostics(BrowserSession& browser, bool reconciliation) {
    // Held in this scope until the read has returned, so the page program runs under the access.
    TradeViewAccess access(browser, /*sampling=*/!reconciliation, /*allow_closed=*/true);
    if (!access.allowed())
        return {std::nullopt,
                ChartQuoteReadDiagnostics::blocked_by_view_ownership(sampling_view_access_block_reason(browser))};
    return read_chart_quote_data_with_diagnostics(browser);
}

std::optional<ChartQuoteData> read_pending_asset_price_data(BrowserSession& browser, bool reconciliation) {
    return read_pending_asset_price_data_with_diagnostics(browser, reconciliation).first;
}

NormalTradingViewEvidence normal_trading_view_evidence(const nlohmann::ordered_json& data) {
    // Each branch below sets either `source`, together with `usable`, or `reason`, never both.
    NormalTradingViewEvidence e;
    const auto record = data.is_object() ? data : nlohmann::ordered_json::object();
    // The `contains` check must come first: `operator[]` on a const JSON object has no defined
    // result for an absent key.
    e.active_tab_id = record.contains("activeTabId") ? record["activeTabId"] : nlohmann::ordered_json(nullptr);
    const auto closed = record.find("closedView");
    e.closed_view = (closed != record.end() && closed->is_object()) ? *closed : nlohmann::ordered_json(nullptr);
    const auto& id = e.active_tab_id;
    // A literal id decides alone, even when `closedView` says `usable: false`.
    if (id.is_string() && id.get<std::string>() == EXPECTED_NORMAL_TRADING_VIEW) {
        e.usable = true;
        e.source = "literal_active_tab_id";
    } else if (!id.is_null() && !(id.is_string() && id.get<std::string>().empty())) {
        // Another non-empty id, or one that is no string, ends the matter here, so a usable
        // `closedView` cannot outvote it. Null and "" fall through to the divider state.
        e.reason = "unexpected_active_tab_id";
    } else if (e.closed_view.is_object() && e.closed_view.value("usable", nlohmann::ordered_json()) == true) {
        // Only a JSON `true` gets here; a `usable` of 1 does not compare equal to it.
        e.usable = true;
        e.source = "closed_divider_state";
    } else {
        e.reason = "closed_view_unconfirmed";
    }
    return e;
}

NormalTradingViewEvidence normal_trading_view_evidence(const ChartQuoteData& data) {
    return normal_trading_view_evidence(to_json(data));
}

nlohmann::ordered_json to_json(const NormalTradingViewEvidence& e) {
    using chart_quote_detail::opt;
    return {{"usable", e.usable},         {"source", opt(e.source)},          {"reason", opt(e.reason)},
            {"active_tab_id", e.active_tab_id}, {"closed_view", e.closed_view}};
}

std::optional<std::string> read_market_meter_text(BrowserSession& browser) {
    return client_component().read_market_meter_text(browser);
}

}  // namespace varnix
