/*
 * Turns one raw chart record into a sample whose price is set only when both symbol and price
 * pass, and into diagnostics that name the outcome. The sample entries share one core: admit takes
 * the price and the two canonical identities, lets decide choose, then writes sample and
 * comparison from that single Decision, so the two agree. The entry with diagnostics runs this
 * core first and derives its result from the finished sample. An exception while the comparison is
 * built costs only the comparison, not the sample. No state is kept between calls.
 */
#include "trading/tradeworks/chart_quote_admission.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "observation/observation_records.hpp"
#include "observation/price_source_comparison.hpp"
#include "page/market_data.hpp"
#include "trading/tradeworks/float_conversion.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// `price` is set only for an admitted quote. The other two point to string literals, so they need
// no owner: `candidate` goes to the comparison record, `status` to the sample's
// `chart_identity_status`.
struct Decision {
    std::optional<double> price;
    const char* candidate;
    const char* status;
};

Decision decide(const std::optional<double>& chart_price, const std::optional<std::string>& chart_identity,
                const std::optional<std::string>& expected_identity) {
    // Needs both identities: without an expected asset nothing can mismatch, and a chart without
    // an identity is handled below as a missing symbol. A chart showing EUR/USD OTC when EUR/USD
    // is expected is a mismatch.
    const bool mismatch = chart_identity && expected_identity && *chart_identity != *expected_identity;
    if (chart_price && chart_identity && !mismatch) {
        return {chart_price, "chart_quote", expected_identity ? "aligned" : "identified_without_expected_asset"};
    }
    // A quote of another asset is refused as such even without a price: that is the stronger fact.
    if (mismatch) return {std::nullopt, "chart_quote_rejected_asset_mismatch", "mismatch"};
    // A priced chart with a matching or unchecked identity has already returned, so a price here
    // means that the chart identity is missing.
    if (chart_price) return {std::nullopt, "chart_quote_rejected_missing_symbol", "missing_chart_symbol"};
    return {std::nullopt, "chart_quote_unavailable", "unavailable"};
}

// The shared core of every entry: one raw record and the read's diagnostics to a sample.
json admit(const json& raw, const json& diagnostics, const json& expected_asset) {
    // Null tells the callers that there was no record at all; a refused quote still yields an
    // object.
    if (!raw.is_object()) return nullptr;
    json comparison;
    try {
        comparison = build_price_source_comparison(raw, diagnostics.is_object() ? diagnostics : json::object());
    } catch (const std::exception&) {
        comparison = nullptr;  // evidence only: the sample goes on without it
    }

    const json& active_tab_id = record_field(raw, "activeTabId");
    const std::optional<double> chart_price = admitted_chart_price(record_field(raw, "chartPrice"));
    const json& chart_symbol = record_field(raw, "chartSymbol");
    const std::optional<std::string> chart_identity = canonical_asset_identity(chart_symbol);
    const std::optional<std::string> expected_identity = canonical_asset_identity(expected_asset);
    const Decision decision = decide(chart_price, chart_identity, expected_identity);
    const json price = decision.price ? json(*decision.price) : json(nullptr);
    const json price_source = decision.price ? json("chart_quote") : json(nullptr);

    // Refusals are written too, with a null price and usable false, so the comparison shows which
    // candidate was turned down and why.
    if (comparison.is_object()) {
        try {
            comparison = apply_selected_price(
                std::move(comparison),
                SelectedPrice{json(decision.candidate), price_source, price, json(decision.price.has_value())});
        } catch (const std::exception&) {
            // The record was moved into the failed call, so its old content can't be relied on and
            // it is dropped whole.
            comparison = nullptr;
        }
    }

    // ordered_json keeps keys in insertion order, so the order of these assignments is the order
    // of the output.
    json sample;
    sample["price"] = price;
    // Rendered from the parsed number, not copied from the page: the text " 1234.5 " comes out as
    // "1234.5".
    sample["price_text"] = decision.price ? json(float_text(*decision.price)) : json(nullptr);
    sample["broker_time"] = record_field(raw, "brokerTime");
    sample["broker_zone"] = record_field(raw, "brokerZone");
    sample["market_meter"] = record_field(raw, "marketMeter");
    sample["active_tab_id"] = active_tab_id;
    sample["price_source"] = price_source;
    sample["chart_symbol"] = chart_symbol;
    sample["chart_symbol_canonical"] = optional_text(chart_identity);
    sample["expected_asset_canonical"] = optional_text(expected_identity);
    sample["chart_identity_status"] = decision.status;
    sample["captured_at"] = record_field(raw, "capturedAt");
    // Read from the local clock while the sample is built, whereas captured_at is passed on from
    // the record.
    sample["local_time"] = monotonic_seconds();
    sample["usable"] = decision.price.has_value();
    // Only admitted samples have this key, and its value may still be null.
    if (decision.price) sample["quote_update_identity"] = chart_quote_update_identity(raw);
    if (comparison.is_object()) sample["price_source_comparison"] = std::move(comparison);
    return sample;
}

}  // namespace

std::optional<double> admitted_chart_price(const json& chart_price) {
    if (!chart_price.is_number() && !chart_price.is_string()) return std::nullopt;
    double value = 0.0;
    try {
        // Only std::invalid_argument is turned into "no price"; any other exception type reaches
        // the caller.
        value = _as_float(chart_price);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    // The page writes 0 for a store quote without a price; no real quote is 0, negative or unbounded.
    if (!std::isfinite(value) || !(value > 0.0)) return std::nullopt;
    return value;
}

// Tries the possible places in turn and passes the first marker on unchanged, whatever its JSON
// type. A value of the wrong type on the way down ends the search with null.
json chart_quote_update_identity(const json& raw) {
    if (!raw.is_object()) return nullptr;
    // Presence decides, not the value: an explicit null is returned and the fallbacks are not
    // tried.
    if (const auto it = raw.find("chartQuoteUpdateIdentity"); it != raw.end()) return *it;
    const json& candidate = record_field(raw, "reactCandidate");
    if (!candidate.is_object()) return nullptr;
    if (const auto it = candidate.find("quoteUpdateIdentity"); it != candidate.end()) return *it;
    const json& metadata = record_field(candidate, "quoteUpdateMetadata");
    if (!metadata.is_object()) return nullptr;
    const json& time = record_field(metadata, "time");
    if (!time.is_object()) return nullptr;
    return record_field(time, "value");
}

json normalize_react_chart_quote_sample(const json& sample, const json& expected_asset) {
    return admit(sample, json::object(), expected_asset);
}

std::pair<json, json> admit_chart_quote_read(const json& raw, const json& reader_diagnostics,
                                             const json& expected_asset) {
    // The core sees the reader's own diagnostics, before the outcome replaces "result". The
    // comparison's `read_result` is therefore set again at the end.
    json sample = admit(raw, reader_diagnostics, expected_asset);
    // A copy, so the caller's diagnostics stay as they were.
    json diagnostics = reader_diagnostics.is_object() ? reader_diagnostics : json::object();
    if (sample.is_null()) {
        const json& reader_result = record_field(diagnostics, "result");
        // The type check has to come first, because get_ref throws on a value that is not a
        // string.
        const bool named = reader_result.is_string() && !reader_result.get_ref<const std::string&>().empty();
        diagnostics["result"] = named ? reader_result : json("unavailable");
        try {
            // Built after "result" is settled, so the builder sees the final name. If it throws,
            // the read is still reported, just without this new comparison.
            diagnostics["price_source_comparison"] = build_price_source_comparison(raw, diagnostics);
        } catch (const std::exception&) {
        }
    } else {
        const json& status = sample["chart_identity_status"];
        // Identity is tested before price, so a mismatched chart that also lacks a price is
        // reported as an identity rejection, not as "null_price".
        if (status == "missing_chart_symbol" || status == "mismatch") {
            diagnostics["result"] = "asset_identity_rejected";
        } else if (sample["price"].is_null()) {
            diagnostics["result"] = "null_price";
        } else {
            diagnostics["result"] = "readable";
        }
    }
    // Points into whichever record holds the comparison, so the edit below happens in place. It
    // has to be finished before both records are moved out.
    json* comparison = nullptr;
    if (sample.is_object() && sample.contains("price_source_comparison")) {
        comparison = &sample["price_source_comparison"];
    } else if (sample.is_null() && diagnostics.contains("price_source_comparison")) {
        comparison = &diagnostics["price_source_comparison"];
    }
    if (comparison != nullptr && comparison->is_object()) {
        // operator[] adds a null `errors` when the key is absent; the next line turns that, or any
        // other non-object, into an empty object.
        json& errors = (*comparison)["errors"];
        if (!errors.is_object()) errors = json::object();
        // Each branch above has set "result", so this lookup adds no key. That matters when
        // `errors` refers into diagnostics itself, because an insertion could move the elements it
        // refers to.
        errors["read_result"] = diagnostics["result"];
    }
    return {std::move(sample), std::move(diagnostics)};
}

std::pair<json, json> read_chart_quote_sample_with_diagnostics(BrowserSession& driver, const json& expected_asset) {
    auto [data, diagnostics] = read_chart_quote_data_with_diagnostics(driver);
    // A missing record travels on as null and so reaches the branch that keeps the reader's own
    // result.
    return admit_chart_quote_read(data ? to_json(*data) : json(nullptr), to_json(diagnostics), expected_asset);
}

// No diagnostics come back on this path, so a null answer does not say why there was no record.
json read_chart_quote_sample(BrowserSession& driver, const json& expected_asset) {
    const std::optional<ChartQuoteData> data = read_chart_quote_data(driver);
    return data ? admit(to_json(*data), json::object(), expected_asset) : json(nullptr);
}

std::pair<json, json> read_pending_asset_price_sample_with_diagnostics(BrowserSession& driver,
                                                                       const json& expected_asset) {
    return read_chart_quote_sample_with_diagnostics(driver, expected_asset);
}

json read_pending_asset_price_sample(BrowserSession& driver, const json& expected_asset) {
    return read_chart_quote_sample(driver, expected_asset);
}

}  // namespace varnix
