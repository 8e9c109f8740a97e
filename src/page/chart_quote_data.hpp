// The record of one in-page market read (ChartQuoteData) and how that read went
// (ChartQuoteReadDiagnostics).
//
// The in-page market-data program returns a JSON object; `chart_quote_data_from_json` turns it into
// the typed record and `to_json` gives it back with the page's keys in the page's order. Values
// that the page may hand over in any form (the chart symbol, the raw quote value, the update
// marker, the capture time) are kept as JSON so they pass through unchanged. The deep chart
// descriptions (`chartIdentity`, `storeMetadata`, `quoteUpdateMetadata`) are evidence only and stay
// JSON records.
//
// Plain values; no locks, no page access. Header-only so that every layer can use the types.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnix {

// Facts about the Closed divider tab and its sidebar parent.
struct ClosedViewFacts {
    bool candidateFound = false;
    bool candidateVisible = false;
    bool parentFound = false;
    bool parentActive = false;
    bool tabActive = false;
    std::optional<std::string> candidateId;
    bool usable = false;
};

// The Pending-trades price display as a price source.
struct PendingPriceCandidate {
    bool nodeFound = false;
    std::optional<std::string> originalText;  // untrimmed; absent when the element is missing
    std::optional<double> numericPrice;
    std::string valueState = "missing_pending_node";
    bool readable = false;
    std::optional<std::string> unavailableReason = "missing_pending_node";
};

// The chart-quote diagnostic: how far the in-page store lookup got and what it found.
struct ChartQuoteCandidate {
    nlohmann::ordered_json rawQuoteValue;          // plain value or null
    std::optional<std::string> rawQuoteValueType;  // the page's type name
    std::optional<bool> rawQuotePropertyPresent;   // absent after a read error
    std::string rawValueState = "missing_chart_canvas";
    std::optional<double> normalizedNumericPrice;
    bool readable = false;
    std::optional<std::string> unavailableReason = "missing_chart_canvas";
    nlohmann::ordered_json chartSymbol;  // null when undefined
    std::string symbolState = "missing_chart";
    std::optional<std::string> symbolUnavailableReason = "missing_chart";
    nlohmann::ordered_json chartIdentity = nlohmann::ordered_json::object();
    nlohmann::ordered_json storeMetadata = nlohmann::ordered_json::object();
    nlohmann::ordered_json quoteUpdateMetadata = nlohmann::ordered_json::object();
    std::optional<std::string> quoteUpdateMetadataReason = "quote_unavailable";
    nlohmann::ordered_json quoteUpdateIdentity;  // the quote's `time`, opaque
    std::string quoteUpdateIdentityState = "unavailable";
};

struct ChartQuoteData {
    std::optional<std::string> activeTabId;
    std::optional<std::string> viewState;
    ClosedViewFacts closedView;
    std::optional<double> price;
    std::optional<std::string> priceText;
    PendingPriceCandidate pendingCandidate;
    std::optional<std::string> brokerTime;
    std::optional<std::string> brokerZone;
    std::optional<double> marketMeter;
    std::optional<double> chartPrice;
    nlohmann::ordered_json chartSymbol;  // any type as stored in the page; null for none
    ChartQuoteCandidate reactCandidate;
    nlohmann::ordered_json chartQuoteUpdateIdentity;  // opaque update marker, null for none
    std::optional<std::string> chartQuoteUpdateIdentityState;
    nlohmann::ordered_json capturedAt;  // page wall clock, ms since the Unix epoch
    std::optional<double> capturedPerformanceNow;
};

// The second result of every chart read. Either the plain form (`result` with the two error
// fields) or, for a gated read refused by trade-view ownership, the blocked form.
struct ChartQuoteReadDiagnostics {
    std::string result = "returned";
    std::optional<std::string> error_type;
    std::optional<std::string> error_message;
    // Blocked form only.
    std::optional<bool> reader_invoked;
    std::optional<bool> reader_attempted;
    std::optional<std::string> read_execution_state;
    std::optional<std::string> not_attempted_reason;
    std::optional<std::string> ownership_state;

    static ChartQuoteReadDiagnostics returned() { return {}; }
    static ChartQuoteReadDiagnostics unavailable() {
        ChartQuoteReadDiagnostics d;
        d.result = "unavailable";
        return d;
    }
    static ChartQuoteReadDiagnostics browser_error(std::string type, std::string message) {
        ChartQuoteReadDiagnostics d;
        d.result = "browser_error";
        d.error_type = std::move(type);
        d.error_message = std::move(message);
        return d;
    }
    // reason: "closed_validation_view_owned" or "trade_view_access_busy".
    static ChartQuoteReadDiagnostics blocked_by_view_ownership(const std::string& reason) {
        ChartQuoteReadDiagnostics d;
        d.result = reason;
        d.reader_invoked = true;
        d.reader_attempted = false;
        d.read_execution_state = "blocked_by_view_ownership";
        d.not_attempted_reason = reason;
        d.ownership_state = reason;
        return d;
    }
    bool is_blocked() const { return read_execution_state.has_value(); }
};

namespace chart_quote_detail {

using Json = nlohmann::ordered_json;

inline Json opt(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}
inline Json opt(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}

template <class J>
std::optional<std::string> text_at(const J& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return it->template get<std::string>();
}
template <class J>
std::optional<double> number_at(const J& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number())
        return std::nullopt;
    return it->template get<double>();
}
template <class J>
bool flag_at(const J& j, const char* key, bool fallback = false) {
    auto it = j.find(key);
    return (it != j.end() && it->is_boolean()) ? it->template get<bool>() : fallback;
}
template <class J>
Json value_at(const J& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? Json(nullptr) : Json(*it);
}
template <class J>
Json record_at(const J& j, const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_object()) ? Json(*it) : Json::object();
}

}  // namespace chart_quote_detail

inline nlohmann::ordered_json to_json(const ClosedViewFacts& f) {
    using chart_quote_detail::opt;
    return {{"candidateFound", f.candidateFound},
            {"candidateVisible", f.candidateVisible},
            {"parentFound", f.parentFound},
            {"parentActive", f.parentActive},
            {"tabActive", f.tabActive},
            {"candidateId", opt(f.candidateId)},
            {"usable", f.usable}};
}

inline nlohmann::ordered_json to_json(const PendingPriceCandidate& c) {
    using chart_quote_detail::opt;
    return {{"nodeFound", c.nodeFound},
            {"originalText", opt(c.originalText)},
            {"numericPrice", opt(c.numericPrice)},
            {"valueState", c.valueState},
            {"readable", c.readable},
            {"unavailableReason", opt(c.unavailableReason)}};
}

inline nlohmann::ordered_json to_json(const ChartQuoteCandidate& c) {
    using chart_quote_detail::opt;
    nlohmann::ordered_json j;
    j["rawQuoteValue"] = c.rawQuoteValue;
    j["rawQuoteValueType"] = opt(c.rawQuoteValueType);
    if (c.rawQuotePropertyPresent)
        j["rawQuotePropertyPresent"] = *c.rawQuotePropertyPresent;
    j["rawValueState"] = c.rawValueState;
    j["normalizedNumericPrice"] = opt(c.normalizedNumericPrice);
    j["readable"] = c.readable;
    j["unavailableReason"] = opt(c.unavailableReason);
    j["chartSymbol"] = c.chartSymbol;
    j["symbolState"] = c.symbolState;
    j["symbolUnavailableReason"] = opt(c.symbolUnavailableReason);
    j["chartIdentity"] = c.chartIdentity;
    j["storeMetadata"] = c.storeMetadata;
    j["quoteUpdateMetadata"] = c.quoteUpdateMetadata;
    j["quoteUpdateMetadataReason"] = opt(c.quoteUpdateMetadataReason);
    j["quoteUpdateIdentity"] = c.quoteUpdateIdentity;
    j["quoteUpdateIdentityState"] = c.quoteUpdateIdentityState;
    return j;
}

// The record with the page's keys in the page's order.
inline nlohmann::ordered_json to_json(const ChartQuoteData& d) {
    using chart_quote_detail::opt;
    nlohmann::ordered_json j;
    j["activeTabId"] = opt(d.activeTabId);
    j["viewState"] = opt(d.viewState);
    j["closedView"] = to_json(d.closedView);
    j["price"] = opt(d.price);
    j["priceText"] = opt(d.priceText);
    j["pendingCandidate"] = to_json(d.pendingCandidate);
    j["brokerTime"] = opt(d.brokerTime);
    j["brokerZone"] = opt(d.brokerZone);
    j["marketMeter"] = opt(d.marketMeter);
    j["chartPrice"] = opt(d.chartPrice);
    j["chartSymbol"] = d.chartSymbol;
    j["reactCandidate"] = to_json(d.reactCandidate);
    j["chartQuoteUpdateIdentity"] = d.chartQuoteUpdateIdentity;
    j["chartQuoteUpdateIdentityState"] = opt(d.chartQuoteUpdateIdentityState);
    j["capturedAt"] = d.capturedAt;
    j["capturedPerformanceNow"] = opt(d.capturedPerformanceNow);
    return j;
}

inline nlohmann::ordered_json to_json(const ChartQuoteReadDiagnostics& d) {
    using chart_quote_detail::opt;
    nlohmann::ordered_json j;
    j["result"] = d.result;
    if (d.is_blocked()) {
        j["reader_invoked"] = d.reader_invoked.value_or(true);
        j["reader_attempted"] = d.reader_attempted.value_or(false);
        j["read_execution_state"] = *d.read_execution_state;
        j["not_attempted_reason"] = opt(d.not_attempted_reason);
        j["ownership_state"] = opt(d.ownership_state);
    } else {
        j["error_type"] = opt(d.error_type);
        j["error_message"] = opt(d.error_message);
    }
    return j;
}

// The script's result as the typed record; absent when it is not a JSON object (the read then
// reports "unavailable"). A key of the wrong kind reads as its missing value.
template <class J>
std::optional<ChartQuoteData> chart_quote_data_from_json(const J& j) {
    using namespace chart_quote_detail;
    if (!j.is_object())
        return std::nullopt;
    ChartQuoteData d;
    d.activeTabId = text_at(j, "activeTabId");
    d.viewState = text_at(j, "viewState");
    if (auto it = j.find("closedView"); it != j.end() && it->is_object()) {
        const auto& c = *it;
        d.closedView.candidateFound = flag_at(c, "candidateFound");
        d.closedView.candidateVisible = flag_at(c, "candidateVisible");
        d.closedView.parentFound = flag_at(c, "parentFound");
        d.closedView.parentActive = flag_at(c, "parentActive");
        d.closedView.tabActive = flag_at(c, "tabActive");
        d.closedView.candidateId = text_at(c, "candidateId");
        d.closedView.usable = flag_at(c, "usable");
    }
    d.price = number_at(j, "price");
    d.priceText = text_at(j, "priceText");
    if (auto it = j.find("pendingCandidate"); it != j.end() && it->is_object()) {
        const auto& c = *it;
        d.pendingCandidate.nodeFound = flag_at(c, "nodeFound");
        d.pendingCandidate.originalText = text_at(c, "originalText");
        d.pendingCandidate.numericPrice = number_at(c, "numericPrice");
        d.pendingCandidate.valueState = text_at(c, "valueState").value_or("missing_pending_node");
        d.pendingCandidate.readable = flag_at(c, "readable");
        d.pendingCandidate.unavailableReason = text_at(c, "unavailableReason");
    }
    d.brokerTime = text_at(j, "brokerTime");
    d.brokerZone = text_at(j, "brokerZone");
    d.marketMeter = number_at(j, "marketMeter");
    d.chartPrice = number_at(j, "chartPrice");
    d.chartSymbol = value_at(j, "chartSymbol");
    if (auto it = j.find("reactCandidate"); it != j.end() && it->is_object()) {
        const auto& c = *it;
        auto& r = d.reactCandidate;
        r.rawQuoteValue = value_at(c, "rawQuoteValue");
        r.rawQuoteValueType = text_at(c, "rawQuoteValueType");
        if (auto p = c.find("rawQuotePropertyPresent"); p != c.end() && p->is_boolean())
            r.rawQuotePropertyPresent = p->template get<bool>();
        r.rawValueState = text_at(c, "rawValueState").value_or("react_read_error");
        r.normalizedNumericPrice = number_at(c, "normalizedNumericPrice");
        r.readable = flag_at(c, "readable");
        r.unavailableReason = text_at(c, "unavailableReason");
        r.chartSymbol = value_at(c, "chartSymbol");
        r.symbolState = text_at(c, "symbolState").value_or("not_available");
        r.symbolUnavailableReason = text_at(c, "symbolUnavailableReason");
        r.chartIdentity = record_at(c, "chartIdentity");
        r.storeMetadata = record_at(c, "storeMetadata");
        r.quoteUpdateMetadata = record_at(c, "quoteUpdateMetadata");
        r.quoteUpdateMetadataReason = text_at(c, "quoteUpdateMetadataReason");
        r.quoteUpdateIdentity = value_at(c, "quoteUpdateIdentity");
        r.quoteUpdateIdentityState = text_at(c, "quoteUpdateIdentityState").value_or("unavailable");
    }
    d.chartQuoteUpdateIdentity = value_at(j, "chartQuoteUpdateIdentity");
    d.chartQuoteUpdateIdentityState = text_at(j, "chartQuoteUpdateIdentityState");
    d.capturedAt = value_at(j, "capturedAt");
    d.capturedPerformanceNow = number_at(j, "capturedPerformanceNow");
    return d;
}

}  // namespace varnix
