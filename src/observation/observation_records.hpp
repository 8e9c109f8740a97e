// Value records of the session market observation timeline, and the one rule by which the whole
// system decides whether two asset labels name the same instrument.
//
// Nothing here reads the page, takes a lock or keeps state; any thread may call these.
// Values that arrive from producers in any form are nlohmann::ordered_json (null = absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/record_fields.hpp"
#include "observation/shared_text.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

enum class ObservationPhase {
    IDLE,
    PRE_ENTRY,
    ACTIVE_TRADE,
    SETTLEMENT,
    RECOVERY,
    PAUSED,
    WHIPSAW,
    CONFLUENCE,
    OTHER,
};

// "idle", "pre_entry", ...
std::string_view observation_phase_value(ObservationPhase phase);
// Trimmed, lower-cased text looked up by value; text that is no member's value (or no text) gives
// absent, never OTHER.
std::optional<ObservationPhase> observation_phase_from(const Json& value);
std::optional<ObservationPhase> observation_phase_from_text(std::string_view text);

// Absent stays absent; any other value becomes its text, trimmed; empty text counts as absent.
std::optional<std::string> normalized_text(const Json& value);
// A number, or text that parses as a floating-point number; NaN, infinities, booleans and
// anything else give absent.
std::optional<double> finite_number(const Json& value);
// The text of a value as Python's str() gives it (a float in its shortest form); null gives absent.
std::optional<std::string> value_as_text(const Json& value);

// Canonical identity of an asset label: only ASCII letters and digits, upper-cased, with a trailing
// "OTC" written as "_OTC" ('EUR/USD (OTC)' -> 'EURUSD_OTC', 'EUR/USD' -> 'EURUSD'). Idempotent.
std::optional<std::string> canonical_asset_identity(const Json& value);
std::optional<std::string> canonical_asset_identity_of_text(std::string_view text);

// Identity of a record's chart symbol: `chart_symbol` when non-empty, else `chartSymbol`.
std::optional<std::string> chart_quote_asset_identity(const Json& record);

// Whether a sample may enter the context of `expected_asset`.
bool chart_quote_is_asset_eligible(const Json& sample, const Json& expected_asset = nullptr);

struct ObservationEpoch {
    std::int64_t epoch = 1;
    std::optional<std::string> session_id;
    std::optional<std::string> asset;
    std::optional<std::string> asset_label;
    std::optional<double> began_monotonic;
    std::optional<std::string> began_at;
    std::optional<std::string> reason;
};

// Texts that repeat from row to row are SharedText, so copies of a record share them; the two that
// change with nearly every sample (`observed_at`, `broker_time`) are plain strings.
struct MarketObservation {
    std::int64_t sequence = 0;
    SharedText session_id;
    std::int64_t epoch = 1;
    std::optional<double> monotonic_timestamp;
    std::optional<std::string> observed_at;
    SharedText asset;
    SharedText asset_label;
    double price = 0.0;
    SharedText price_source;
    std::optional<double> market_meter;
    std::optional<std::string> broker_time;
    SharedText broker_timezone;
    SharedText chart_symbol;
    SharedText chart_symbol_canonical;
    SharedText trade_id;
    std::optional<ObservationPhase> phase;
    SharedText freshness;
    SharedText provenance;
    SharedText active_tab_id;
    Json captured_at;                     // text, number or null, unconverted
    Json quote_update_identity;           // any scalar or null
    Json previous_quote_update_identity;  // any scalar or null
    SharedText feed_progress_classification;
    std::optional<bool> feed_progress_price_changed;
    bool feed_progress_baseline_reset = false;
};

struct QuoteFeedProgressRecord {
    std::int64_t sequence = 0;
    SharedText session_id;
    std::int64_t epoch = 1;
    std::optional<double> monotonic_timestamp;
    SharedText asset;
    SharedText chart_symbol;
    Json quote_update_identity;
    Json previous_quote_update_identity;
    SharedText classification;  // always one of the seven classifications
    std::optional<bool> price_changed;
    bool baseline_reset = false;
    SharedText provenance;
};

// String-keyed copies, every field under its own name (absent fields hold null).
Json observation_as_dict(const MarketObservation& observation);
Json observation_as_dict(const std::optional<MarketObservation>& observation);
Json quote_feed_progress_record_as_dict(const QuoteFeedProgressRecord& record);
Json quote_feed_progress_record_as_dict(const std::optional<QuoteFeedProgressRecord>& record);
Json epoch_as_dict(const ObservationEpoch& epoch);

// JSON of an optional shared text: the text, or null (json_or_null of optionals is in
// foundation/record_fields.hpp).
inline Json json_or_null(const SharedText& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace varnix
