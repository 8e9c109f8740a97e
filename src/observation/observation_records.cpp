/*
 * Turns loosely typed JSON values into phases, texts, finite numbers and asset identities, and
 * writes the timeline's records out as JSON objects. Asset comparison runs in steps: a value
 * becomes trimmed text, the text is reduced to a canonical identity, and eligibility compares two
 * such identities. Input that can't be read gives an absent result at each step, and the
 * eligibility check decides what absence means. The functions share nothing but the constant phase
 * table.
 */
#include "observation/observation_records.hpp"

#include "foundation/text_chars.hpp"
#include "foundation/values.hpp"

#include <array>
#include <cmath>
#include <string>

namespace varnix {
namespace {

// Read in both directions, so a new phase needs a row here and a larger count. A count raised
// without a row would leave a zeroed pair, IDLE with empty text, and blank input would then read
// as IDLE.
constexpr std::array<std::pair<ObservationPhase, std::string_view>, 9> kPhases{{
    {ObservationPhase::IDLE, "idle"},
    {ObservationPhase::PRE_ENTRY, "pre_entry"},
    {ObservationPhase::ACTIVE_TRADE, "active_trade"},
    {ObservationPhase::SETTLEMENT, "settlement"},
    {ObservationPhase::RECOVERY, "recovery"},
    {ObservationPhase::PAUSED, "paused"},
    {ObservationPhase::WHIPSAW, "whipsaw"},
    {ObservationPhase::CONFLUENCE, "confluence"},
    {ObservationPhase::OTHER, "other"},
}};

std::string_view trim(std::string_view text) { return c_strip(text); }

}  // namespace

std::string_view observation_phase_value(ObservationPhase phase) {
    for (const auto& [p, text] : kPhases) {
        if (p == phase)
            return text;
    }
    return "other";
}

std::optional<ObservationPhase> observation_phase_from_text(std::string_view text) {
    std::string lowered(trim(text));
    for (char& c : lowered) {
        // Only ASCII letters are lowered, independent of the locale: " Active_Trade " becomes
        // "active_trade".
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [p, value] : kPhases) {
        if (value == lowered)
            return p;
    }
    return std::nullopt;
}

std::optional<ObservationPhase> observation_phase_from(const Json& value) {
    // Checked first because get_ref throws on a value of another type. A number is therefore never
    // taken as a phase's position.
    if (!value.is_string())
        return std::nullopt;
    return observation_phase_from_text(value.get_ref<const std::string&>());
}

std::optional<std::string> value_as_text(const Json& value) {
    // A discarded value is what a failed non-throwing parse leaves; it counts as absent, like
    // null. Strings are returned untrimmed, and other kinds go through python_str, so 100.0 gives
    // "100.0".
    if (value.is_null() || value.is_discarded())
        return std::nullopt;
    if (value.is_string())
        return value.get<std::string>();
    return python_str(value);
}

std::optional<std::string> normalized_text(const Json& value) {
    if (value.is_string()) {
        // Trimmed straight from the stored text: one copy, not two.
        std::string_view trimmed = trim(value.get_ref<const std::string&>());
        if (trimmed.empty())
            return std::nullopt;
        return std::string(trimmed);
    }
    auto text = value_as_text(value);
    if (!text)
        return std::nullopt;
    // This view points into text, so the result has to be copied out before text goes away.
    std::string_view trimmed = trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<double> finite_number(const Json& value) {
    // A boolean is never a price or a time here, though Python would read True as 1.0.
    if (value.is_boolean())
        return std::nullopt;
    auto number = to_float(value);
    // Callers can compute with a present result without checking it for NaN or infinity again.
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    return number;
}

std::optional<std::string> canonical_asset_identity_of_text(std::string_view text) {
    std::string kept;
    // The underscore is the only character ever added, so one extra byte is enough: "XOTC" grows
    // from 4 to 5.
    kept.reserve(text.size() + 1);
    for (char c : text) {
        if (c >= 'a' && c <= 'z') {
            kept.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            kept.push_back(c);
        }
    }
    if (kept.empty())
        return std::nullopt;
    // The length test keeps a bare "OTC" as it is, since there would be no asset before the
    // underscore. The filter above drops an existing underscore and this puts it back, so
    // "EURUSD_OTC" passes through "EURUSDOTC" and comes out unchanged.
    if (kept.size() > 3 && kept.compare(kept.size() - 3, 3, "OTC") == 0) {
        kept.resize(kept.size() - 3);
        kept += "_OTC";
    }
    return kept;
}

std::optional<std::string> canonical_asset_identity(const Json& value) {
    auto text = normalized_text(value);
    if (!text)
        return std::nullopt;
    return canonical_asset_identity_of_text(*text);
}

std::optional<std::string> chart_quote_asset_identity(const Json& record) {
    if (!record.is_object())
        return std::nullopt;
    auto it = record.find("chart_symbol");
    if (it != record.end()) {
        // Any non-blank chart_symbol settles the result, even one without letters or digits: "/-/"
        // gives absent and chartSymbol is not consulted.
        if (auto text = normalized_text(*it))
            return canonical_asset_identity_of_text(*text);
    }
    it = record.find("chartSymbol");
    if (it == record.end())
        return std::nullopt;
    return canonical_asset_identity(*it);
}

bool chart_quote_is_asset_eligible(const Json& sample, const Json& expected_asset) {
    if (!sample.is_object())
        return false;
    auto source = sample.find("price_source");
    // The symbol is checked for chart quotes only; a sample with another source, or none, passes
    // whatever its symbol. The source is trimmed but its case matters.
    if (source == sample.end() || normalized_text(*source) != std::optional<std::string>("chart_quote")) {
        return true;
    }
    auto identity = chart_quote_asset_identity(sample);
    // A chart quote that can't say which asset it shows is refused even when no asset is expected.
    if (!identity)
        return false;
    auto expected = canonical_asset_identity(expected_asset);
    // Without a usable expected identity any identified chart quote passes. Otherwise "EUR/USD
    // OTC" matches "eurusd_otc" but not "EUR/USD", as the OTC instrument is a different one.
    return !expected || *expected == *identity;
}

// Json keeps insertion order, so the order of these lines is the order of the output. A new field
// must be added here by hand; the packing tests compare this output and would not notice a field
// it omits.
Json observation_as_dict(const MarketObservation& o) {
    Json j = Json::object();
    j["sequence"] = o.sequence;
    j["session_id"] = json_or_null(o.session_id);
    j["epoch"] = o.epoch;
    j["monotonic_timestamp"] = json_or_null(o.monotonic_timestamp);
    j["observed_at"] = json_or_null(o.observed_at);
    j["asset"] = json_or_null(o.asset);
    j["asset_label"] = json_or_null(o.asset_label);
    j["price"] = o.price;
    j["price_source"] = json_or_null(o.price_source);
    j["market_meter"] = json_or_null(o.market_meter);
    j["broker_time"] = json_or_null(o.broker_time);
    j["broker_timezone"] = json_or_null(o.broker_timezone);
    j["chart_symbol"] = json_or_null(o.chart_symbol);
    j["chart_symbol_canonical"] = json_or_null(o.chart_symbol_canonical);
    j["trade_id"] = json_or_null(o.trade_id);
    j["phase"] = o.phase ? Json(std::string(observation_phase_value(*o.phase))) : Json(nullptr);
    j["freshness"] = json_or_null(o.freshness);
    j["provenance"] = json_or_null(o.provenance);
    j["active_tab_id"] = json_or_null(o.active_tab_id);
    // The three Json fields are copied as they are, which keeps an integer apart from a float.
    j["captured_at"] = o.captured_at;
    j["quote_update_identity"] = o.quote_update_identity;
    j["previous_quote_update_identity"] = o.previous_quote_update_identity;
    j["feed_progress_classification"] = json_or_null(o.feed_progress_classification);
    j["feed_progress_price_changed"] = json_or_null(o.feed_progress_price_changed);
    j["feed_progress_baseline_reset"] = o.feed_progress_baseline_reset;
    return j;
}

Json observation_as_dict(const std::optional<MarketObservation>& observation) {
    return observation ? observation_as_dict(*observation) : Json(nullptr);
}

Json quote_feed_progress_record_as_dict(const QuoteFeedProgressRecord& r) {
    Json j = Json::object();
    j["sequence"] = r.sequence;
    j["session_id"] = json_or_null(r.session_id);
    j["epoch"] = r.epoch;
    j["monotonic_timestamp"] = json_or_null(r.monotonic_timestamp);
    j["asset"] = json_or_null(r.asset);
    j["chart_symbol"] = json_or_null(r.chart_symbol);
    j["quote_update_identity"] = r.quote_update_identity;
    j["previous_quote_update_identity"] = r.previous_quote_update_identity;
    // An absent classification is written as empty text, while the other absent texts here become
    // null.
    j["classification"] = r.classification.value_or("");
    j["price_changed"] = json_or_null(r.price_changed);
    j["baseline_reset"] = r.baseline_reset;
    j["provenance"] = json_or_null(r.provenance);
    return j;
}

Json quote_feed_progress_record_as_dict(const std::optional<QuoteFeedProgressRecord>& record) {
    return record ? quote_feed_progress_record_as_dict(*record) : Json(nullptr);
}

Json epoch_as_dict(const ObservationEpoch& e) {
    Json j = Json::object();
    j["epoch"] = e.epoch;
    j["session_id"] = json_or_null(e.session_id);
    j["asset"] = json_or_null(e.asset);
    j["asset_label"] = json_or_null(e.asset_label);
    j["began_monotonic"] = json_or_null(e.began_monotonic);
    j["began_at"] = json_or_null(e.began_at);
    j["reason"] = json_or_null(e.reason);
    return j;
}

}  // namespace varnix
