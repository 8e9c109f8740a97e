// The diagnostic record of one page price read, or of a read that a gate prevented: both price
// candidates (the Pending-trades display and the chart store quote) side by side, the reader's
// execution, the runtime's selection, timing and outcome. Evidence only; it never selects a price.
//
// Records are nlohmann::ordered_json (they go into the journal). Building, selecting and attaching
// context never throw on malformed inputs. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

#include "observation/observation_records.hpp"
#include "page/chart_quote_data.hpp"

namespace varnix {

inline constexpr int COMPARISON_SCHEMA_VERSION = 1;
inline constexpr const char* PRICE_SOURCE_COMPARISON_CAPTURE_SCOPE =
    "pending_vs_react_price_source_comparison";

// Read results that mean the reader did not run.
bool is_prevented_read_result(const std::string& result);

// Named values of a selection; null means not given.
struct SelectedPrice {
    Json selection_candidate = nullptr;
    Json source = nullptr;
    Json normalized_price = nullptr;
    Json usable = nullptr;
};

// The read's context, attached when a record is stored; null means absent.
struct ComparisonContext {
    Json expected_asset = nullptr;
    Json observation_epoch = nullptr;  // stored unchanged
    Json observation_epoch_reason = nullptr;
    Json phase = nullptr;  // the phase's text value
    Json provenance = nullptr;
    Json trade_id = nullptr;
    Json cycle_index = nullptr;  // stored unchanged
    Json read_started_monotonic = nullptr;
    Json read_completed_monotonic = nullptr;
    Json read_started_at = nullptr;
    Json read_completed_at = nullptr;
};

// `raw`: the chart reader's record (anything that is no object counts as no read);
// `diagnostics`: the reader's, or a caller's description of a prevented read.
Json build_price_source_comparison(const Json& raw = nullptr, const Json& diagnostics = nullptr);
Json build_price_source_comparison(const std::optional<ChartQuoteData>& raw,
                                   const std::optional<ChartQuoteReadDiagnostics>& diagnostics);

// Writes the selection into `record`'s `selected` part; a non-object record comes back unchanged.
Json apply_selected_price(Json record, const SelectedPrice& selection);

// The record that travels with a price sample, or a truthful gap record.
Json comparison_from_sample(const Json& sample = nullptr, const Json& diagnostics = nullptr);

// Fills the context keys and the timing part; a non-object record comes back unchanged.
Json attach_price_source_context(Json record, const ComparisonContext& context);

// Value rules shared with the comparison store.
std::optional<std::string> comparison_text(const Json& value);
std::optional<double> comparison_number(const Json& value);
bool value_is_truthy(const Json& value);

}  // namespace varnix
