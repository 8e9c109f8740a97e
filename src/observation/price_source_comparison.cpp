/*
 * Builds the evidence record of one price read by turning the page reader's raw capture and its
 * diagnostics into a record with a fixed set of parts. The reader's execution is settled first,
 * because both price candidates take a different form when no read was attempted. The record
 * starts with the selection and the process timing as nulls; apply_selected_price and
 * attach_price_source_context fill these in later, on a record passed by value and returned.
 * Malformed fields become nulls or named states rather than errors. Nothing here keeps state
 * between calls.
 */
#include "observation/price_source_comparison.hpp"

#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"

#include <algorithm>
#include <cmath>

namespace varnix {
namespace {

// Tells a key that is present with a null value from a key that is absent, which a look at the
// value alone cannot do.
bool has(const Json& record, const char* key) {
    return record.is_object() && record.contains(key);
}

// Goes through comparison_text, so an empty text is stored as null; untrimmed_text_json is used
// instead where the text shown on the page is itself the evidence.
Json text_json(const Json& value) {
    return json_or_null(comparison_text(value));
}
Json untrimmed_text_json(const Json& value) {
    return json_or_null(value_as_text(value));
}
Json number_json(const Json& value) {
    return json_or_null(comparison_number(value));
}

// Keeps the raw quote as evidence without its structure: nulls, texts, booleans and finite numbers
// stay as they are, while an object or array is reduced to text.
Json scalar_copy(const Json& value) {
    if (value.is_null() || value.is_string() || value.is_boolean())
        return value;
    // JSON has no form for NaN or infinity, so they are stored as null; a finite number keeps its
    // kind.
    if (value.is_number())
        return std::isfinite(value.get<double>()) ? value : Json(nullptr);
    return untrimmed_text_json(value);
}

// Names what kind of value was found, as opposed to whether it is usable. Zero gets a state of its
// own, so that a price of 0 can be told from an ordinary one in the summary counts.
std::string candidate_state(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::string:
            return comparison_text(value) ? "string" : "empty_string";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>() == 0.0 ? "numeric_zero" : "numeric";
        case Json::value_t::object:
            return "dict";
        case Json::value_t::array:
            return "list";
        default:
            return "binary";
    }
}

// The kind name of a value captured in the older shape.
Json kind_name(const Json& value) {
    // A null value gives a null kind, not the text "null"; candidate_state differs here and does
    // name it.
    switch (value.type()) {
        case Json::value_t::null:
            return nullptr;
        case Json::value_t::string:
            return "str";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::object:
            return "dict";
        case Json::value_t::array:
            return "list";
        default:
            return "binary";
    }
}

// A price that could be read decides the state even when the value it came from was a text; the
// fallback only counts without one. So price 1.08 with text "1.08" gives "numeric", and no price
// with text "--" gives "string".
std::string price_state(const std::optional<double>& price, const Json& fallback) {
    if (price)
        return *price == 0.0 ? "numeric_zero" : "numeric";
    return candidate_state(fallback);
}

// The reader part of the record, with the one fact the candidate builders need. not_attempted is
// true only when the attempt is known not to have happened; an unknown attempt leaves it false.
struct ReaderExecution {
    Json part;
    bool not_attempted = false;
};

// Settles what the reader did, taking explicit diagnostics first and filling the gaps from the
// result name. For example, a bare "trade_view_access_busy" gives attempted false, that name as
// both ownership state and reason, execution state "blocked_by_view_ownership", and invoked left
// null because nothing settles it.
ReaderExecution reader_execution(const Json& d, bool has_raw, const std::string& result) {
    std::optional<bool> attempted;
    std::optional<bool> invoked;
    // Only real booleans count as given. Anything else leaves the optional empty, which means
    // unknown and is open to the inference below.
    if (record_field(d, "reader_attempted").is_boolean())
        attempted = record_field(d, "reader_attempted").get<bool>();
    if (record_field(d, "reader_invoked").is_boolean())
        invoked = record_field(d, "reader_invoked").get<bool>();
    auto not_attempted_reason = comparison_text(record_field(d, "not_attempted_reason"));
    auto suspension_reason = comparison_text(record_field(d, "suspension_reason"));
    auto ownership_state = comparison_text(record_field(d, "ownership_state"));
    auto execution_state = comparison_text(record_field(d, "read_execution_state"));
    const bool ownership_result =
        result == "trade_view_access_busy" || result == "closed_validation_view_owned";

    if (!ownership_state && ownership_result)
        ownership_state = result;
    // The prevented results and a stated reason are tested before has_raw, so they win even if a
    // capture is present. A result in neither list, without a capture, leaves the attempt unknown.
    if (!attempted) {
        if (is_prevented_read_result(result) || not_attempted_reason) {
            attempted = false;
        } else if (has_raw || result == "readable" || result == "returned" || result == "null_price" ||
                   result == "unavailable" || result == "browser_error" || result == "other_read_error") {
            attempted = true;
        }
    }
    // Depends on the attempt settled just above, so it must come after it.
    // "closed_validation_view_owned" is the one result that gives invoked true with attempted
    // false: the reader was called but did not read.
    if (!invoked && attempted) {
        if (*attempted || result == "closed_validation_view_owned") {
            invoked = true;
        } else if (result == "reader_not_attempted" || result == "driver_access_unavailable") {
            invoked = false;
        }
    }
    // An empty optional equals neither false nor true, so an unknown attempt skips both branches
    // and ends as execution state "unknown". Writing !attempted here would test for unknown
    // instead.
    if (attempted == false) {
        if (!not_attempted_reason)
            not_attempted_reason = result.empty() ? "reader_not_attempted" : result;
        if (!execution_state) {
            // The order sets the precedence when several causes are present: view ownership, then
            // suspension, then driver access. With both an ownership state and a suspension reason
            // the read counts as blocked by ownership, and both texts are still stored below.
            if (ownership_state || ownership_result) {
                execution_state = "blocked_by_view_ownership";
            } else if (suspension_reason) {
                execution_state = "skipped_due_to_suspension";
            } else if (result == "driver_access_unavailable") {
                execution_state = "skipped_due_to_driver_access";
            } else {
                execution_state = "not_attempted";
            }
        }
    } else if (attempted == true && !execution_state) {
        // The two error results come first, so an error keeps its name even when a capture exists;
        // otherwise the presence of the capture decides.
        if (result == "browser_error") {
            execution_state = "browser_error";
        } else if (result == "other_read_error") {
            execution_state = "reader_error";
        } else {
            execution_state = has_raw ? "captured" : "capture_returned_unavailable";
        }
    }
    Json part = Json::object();
    part["reader_invoked"] = json_or_null(invoked);
    part["reader_attempted"] = json_or_null(attempted);
    part["execution_state"] = execution_state.value_or("unknown");
    // The key exists only for reads known not to be attempted. The comparison stream has no
    // fallback text for this field, so other records stay out of its count of reasons.
    if (attempted == false)
        part["not_attempted_reason"] = json_or_null(not_attempted_reason);
    part["suspension_reason"] = json_or_null(suspension_reason);
    part["ownership_state"] = json_or_null(ownership_state);
    return {std::move(part), attempted == false};
}

// Describes the Pending-trades price. All keys are created as null first, so each of the four
// outcomes below has the same keys in the same order and sets only what it knows.
Json pending_candidate(const Json& raw, bool not_attempted) {
    Json p = Json::object();
    p["numeric_price"] = nullptr;
    p["original_text"] = nullptr;
    p["value_state"] = nullptr;
    p["available"] = nullptr;
    p["unavailable_reason"] = nullptr;
    p["node_found"] = nullptr;
    // Availability and node_found stay null here, not false: no one looked, so nothing can be said
    // about the page.
    if (not_attempted) {
        p["value_state"] = "not_attempted";
        return p;
    }
    if (!raw.is_object()) {
        p["value_state"] = "not_captured";
        p["available"] = false;
        p["unavailable_reason"] = "browser_capture_unavailable";
        p["node_found"] = false;
        return p;
    }
    const Json& c = record_field(raw, "pendingCandidate");
    // Without a candidate record the capture is in the older flat shape, where price and text sit
    // directly in raw and the state has to be worked out from them.
    if (!c.is_object()) {
        const auto price = comparison_number(record_field(raw, "price"));
        const Json text = untrimmed_text_json(record_field(raw, "priceText"));
        p["numeric_price"] = json_or_null(price);
        p["original_text"] = text;
        p["value_state"] = price_state(price, text);
        p["available"] = price.has_value();
        p["unavailable_reason"] = price ? Json(nullptr) : Json("legacy_pending_value_unreadable");
        // The presence of either key counts, even with a null value.
        p["node_found"] = has(raw, "price") || has(raw, "priceText");
        return p;
    }
    const auto price = comparison_number(record_field(c, "numericPrice"));
    const Json text = untrimmed_text_json(record_field(c, "originalText"));
    const std::string state = comparison_text(record_field(c, "valueState")).value_or(price_state(price, text));
    // An explicit readable flag overrides the number, so available can differ from whether
    // numeric_price is set; without the flag the number decides.
    const bool available = record_field(c, "readable").is_boolean() ? record_field(c, "readable").get<bool>() : price.has_value();
    auto reason = comparison_text(record_field(c, "unavailableReason"));
    // An unavailable candidate gets some reason, with its state as the last resort: text "--" with
    // no number, state or reason gives state "string" and reason "string".
    if (!available && !reason)
        reason = state;
    p["numeric_price"] = json_or_null(price);
    p["original_text"] = text;
    p["value_state"] = state;
    p["available"] = available;
    p["unavailable_reason"] = json_or_null(reason);
    p["node_found"] = value_is_truthy(record_field(c, "nodeFound"));
    return p;
}

// Describes the chart store's quote in the same way as pending_candidate does the displayed price:
// not attempted, not captured, older flat shape, then full candidate. symbol_matches_expected
// stays null on every path, because the expected asset is only known in
// attach_price_source_context.
Json react_candidate(const Json& raw, bool not_attempted) {
    Json r = Json::object();
    // Creating the keys up front fixes their order in the stored record, whichever path returns; a
    // path that leaves one out leaves it null.
    for (const char* key :
         {"raw_quote_value", "raw_quote_value_type", "raw_quote_property_present", "raw_value_state",
          "normalized_numeric_price", "available", "unavailable_reason", "chart_symbol", "symbol_state",
          "symbol_unavailable_reason", "chart_symbol_canonical", "symbol_matches_expected", "chart_identity",
          "store_metadata", "quote_update_metadata", "quote_update_metadata_available",
          "quote_update_metadata_reason"}) {
        r[key] = nullptr;
    }
    r["freshness_classification"] = "not_inferred";
    if (not_attempted) {
        r["raw_value_state"] = "not_attempted";
        r["symbol_state"] = "not_attempted";
        r["quote_update_metadata_reason"] = "not_attempted";
        return r;
    }
    if (!raw.is_object()) {
        r["raw_value_state"] = "not_captured";
        r["available"] = false;
        r["unavailable_reason"] = "browser_capture_unavailable";
        r["symbol_state"] = "not_captured";
        r["symbol_unavailable_reason"] = "browser_capture_unavailable";
        r["quote_update_metadata_available"] = false;
        r["quote_update_metadata_reason"] = "browser_capture_unavailable";
        return r;
    }
    const Json& c = record_field(raw, "reactCandidate");
    if (!c.is_object()) {
        // In the older shape chartPrice is both the raw quote and the source of the normalized
        // price, and it carries no store metadata or property flag.
        const Json& value = record_field(raw, "chartPrice");
        const auto price = comparison_number(value);
        const Json symbol = untrimmed_text_json(record_field(raw, "chartSymbol"));
        r["raw_quote_value"] = scalar_copy(value);
        r["raw_quote_value_type"] = kind_name(value);
        r["raw_value_state"] = price_state(price, value);
        r["normalized_numeric_price"] = json_or_null(price);
        r["available"] = price.has_value();
        r["unavailable_reason"] = price ? Json(nullptr) : Json("legacy_react_value_unreadable");
        r["chart_symbol"] = symbol;
        r["symbol_state"] = candidate_state(symbol);
        r["symbol_unavailable_reason"] =
            comparison_text(symbol) ? Json(nullptr) : Json("legacy_capture_has_no_symbol_state");
        r["chart_symbol_canonical"] = json_or_null(canonical_asset_identity(symbol));
        r["quote_update_metadata_available"] = false;
        r["quote_update_metadata_reason"] = "legacy_capture_has_no_store_metadata";
        return r;
    }
    // Here the raw quote and the normalized number are separate fields, so the evidence keeps both
    // even when they disagree.
    const Json& value = record_field(c, "rawQuoteValue");
    const auto price = comparison_number(record_field(c, "normalizedNumericPrice"));
    const std::string state = comparison_text(record_field(c, "rawValueState")).value_or(price_state(price, value));
    const bool available = record_field(c, "readable").is_boolean() ? record_field(c, "readable").get<bool>() : price.has_value();
    auto reason = comparison_text(record_field(c, "unavailableReason"));
    if (!available && !reason)
        reason = state;
    const Json symbol = untrimmed_text_json(record_field(c, "chartSymbol"));
    r["raw_quote_value"] = scalar_copy(value);
    r["raw_quote_value_type"] = text_json(record_field(c, "rawQuoteValueType"));
    r["raw_quote_property_present"] = record_field(c, "rawQuotePropertyPresent");
    r["raw_value_state"] = state;
    r["normalized_numeric_price"] = json_or_null(price);
    r["available"] = available;
    r["unavailable_reason"] = json_or_null(reason);
    r["chart_symbol"] = symbol;
    r["symbol_state"] = comparison_text(record_field(c, "symbolState")).value_or(candidate_state(symbol));
    r["symbol_unavailable_reason"] = text_json(record_field(c, "symbolUnavailableReason"));
    r["chart_symbol_canonical"] = json_or_null(canonical_asset_identity(symbol));
    // Lets only objects through. A text or array in one of these places becomes null, so later
    // code can rely on an object or null.
    const auto record_copy = [&](const char* key) {
        return record_field(c, key).is_object() ? record_field(c, key) : Json(nullptr);
    };
    r["chart_identity"] = record_copy("chartIdentity");
    r["store_metadata"] = record_copy("storeMetadata");
    const Json metadata = record_copy("quoteUpdateMetadata");
    // An empty metadata object is still stored but counts as not available, since it names no
    // update.
    const bool has_entries = metadata.is_object() && !metadata.empty();
    r["quote_update_metadata"] = metadata;
    r["quote_update_metadata_available"] = has_entries;
    // A reason given by the capture is kept even when entries exist; the default text is only for
    // missing or empty metadata, and otherwise the reason stays null.
    if (auto metadata_reason = comparison_text(record_field(c, "quoteUpdateMetadataReason"))) {
        r["quote_update_metadata_reason"] = *metadata_reason;
    } else if (!has_entries) {
        r["quote_update_metadata_reason"] = "react_store_exposes_no_recognized_update_metadata";
    }
    return r;
}

// Returns a part that is certain to be an object, replacing anything else with an empty one, so
// that writing keys into it cannot throw. The reference points into the record: ordered_json keeps
// its members in a vector, so adding a key to the record can invalidate it.
Json& part(Json& record, const char* key) {
    Json& p = record[key];
    if (!p.is_object())
        p = Json::object();
    return p;
}

}  // namespace

bool is_prevented_read_result(const std::string& result) {
    return result == "reader_not_attempted" || result == "trade_view_access_busy" ||
           result == "driver_access_unavailable" || result == "closed_validation_view_owned";
}

std::optional<std::string> comparison_text(const Json& value) {
    return normalized_text(value);
}

// Booleans are turned away before finite_number sees them, so true or false can never count as a
// price.
std::optional<double> comparison_number(const Json& value) {
    if (value.is_boolean())
        return std::nullopt;
    return finite_number(value);
}

bool value_is_truthy(const Json& value) {
    return truthy(value);
}

Json build_price_source_comparison(const Json& raw, const Json& diagnostics) {
    const bool has_raw = raw.is_object();
    const Json d = diagnostics.is_object() ? diagnostics : Json::object();
    // With no capture and no diagnostics the result is "unavailable". That counts as an attempted
    // read, so the reader part says "capture_returned_unavailable" and both candidates say
    // "not_captured".
    const std::string result =
        comparison_text(record_field(d, "result")).value_or(has_raw ? "returned" : "unavailable");
    // Must come before the two candidates, which need not_attempted.
    ReaderExecution reader = reader_execution(d, has_raw, result);

    Json record = Json::object();
    record["schema_version"] = COMPARISON_SCHEMA_VERSION;
    record["capture_scope"] = PRICE_SOURCE_COMPARISON_CAPTURE_SCOPE;
    record["pending"] = pending_candidate(raw, reader.not_attempted);
    record["react"] = react_candidate(raw, reader.not_attempted);
    Json ui = Json::object();
    // The view comes from the capture when there is one and from the caller's diagnostics
    // otherwise; view_observed tells which of the two it was.
    ui["active_tab_id"] = text_json(has_raw ? record_field(raw, "activeTabId") : record_field(d, "active_tab_id"));
    ui["view_state"] = text_json(has_raw ? record_field(raw, "viewState") : record_field(d, "view_state"));
    ui["view_observed"] = has_raw;
    record["ui"] = std::move(ui);
    record["reader"] = std::move(reader.part);
    // Placeholders that keep the key set the same for records where no selection was ever applied.
    record["selected"] = {{"selection_candidate", nullptr},
                          {"source", nullptr},
                          {"normalized_price", nullptr},
                          {"usable", nullptr}};
    Json timing = Json::object();
    timing["browser_captured_at_epoch_ms"] = record_field(raw, "capturedAt");
    timing["browser_performance_now_ms"] = record_field(raw, "capturedPerformanceNow");
    timing["process_read_started_monotonic"] = nullptr;
    timing["process_read_completed_monotonic"] = nullptr;
    timing["process_read_started_at"] = nullptr;
    timing["process_read_completed_at"] = nullptr;
    timing["read_duration_seconds"] = nullptr;
    record["timing"] = std::move(timing);
    Json errors = Json::object();
    errors["read_result"] = result;
    errors["browser_error_type"] = text_json(record_field(d, "error_type"));
    errors["browser_error_message"] = text_json(record_field(d, "error_message"));
    record["errors"] = std::move(errors);
    return record;
}

Json build_price_source_comparison(const std::optional<ChartQuoteData>& raw,
                                   const std::optional<ChartQuoteReadDiagnostics>& diagnostics) {
    return build_price_source_comparison(raw ? to_json(*raw) : Json(nullptr),
                                         diagnostics ? to_json(*diagnostics) : Json(nullptr));
}

Json apply_selected_price(Json record, const SelectedPrice& selection) {
    if (!record.is_object())
        return record;
    Json& selected = part(record, "selected");
    selected["selection_candidate"] = text_json(selection.selection_candidate);
    selected["source"] = text_json(selection.source);
    selected["normalized_price"] = number_json(selection.normalized_price);
    // Null stays null so that "not given" remains distinct from "not usable"; any other value is
    // reduced to a boolean.
    selected["usable"] = selection.usable.is_null() ? Json(nullptr) : Json(value_is_truthy(selection.usable));
    return record;
}

// Prefers a complete record travelling with the sample, then one in the diagnostics. Only when
// both are missing does it build a record without a capture and add what the sample itself says.
Json comparison_from_sample(const Json& sample, const Json& diagnostics) {
    if (record_field(sample, "price_source_comparison").is_object())
        return record_field(sample, "price_source_comparison");
    if (record_field(diagnostics, "price_source_comparison").is_object())
        return record_field(diagnostics, "price_source_comparison");
    Json record = build_price_source_comparison(nullptr, diagnostics);
    if (sample.is_object()) {
        // A present active_tab_id wins even when it is null; the other spelling is used only if
        // the key is absent. The result replaces the tab taken from the diagnostics.
        const Json& tab =
            has(sample, "active_tab_id") ? record_field(sample, "active_tab_id") : record_field(sample, "activeTabId");
        part(record, "ui")["active_tab_id"] = text_json(tab);
        // A sample names a single price source, so it serves as both the selection candidate and
        // the source.
        record =
            apply_selected_price(std::move(record), {record_field(sample, "price_source"), record_field(sample, "price_source"),
                                                     record_field(sample, "price"), record_field(sample, "usable")});
    }
    return record;
}

// Adds the facts known only to the caller. The same keys are overwritten on each call, so
// attaching a new context to a record replaces the old one.
Json attach_price_source_context(Json record, const ComparisonContext& context) {
    if (!record.is_object())
        return record;
    const auto expected = canonical_asset_identity(context.expected_asset);
    record["expected_asset"] = text_json(context.expected_asset);
    record["expected_canonical_asset"] = json_or_null(expected);
    if (record.contains("react") && record["react"].is_object()) {
        Json& react = record["react"];
        const auto symbol = canonical_asset_identity(record_field(react, "chart_symbol"));
        react["chart_symbol_canonical"] = json_or_null(symbol);
        // Null when either identity is unknown. Only a false stored here is counted as a symbol
        // mismatch by the comparison stream, so an unknown symbol must not become false.
        react["symbol_matches_expected"] = (symbol && expected) ? Json(*symbol == *expected) : Json(nullptr);
    }
    record["observation_epoch"] = context.observation_epoch;
    record["observation_epoch_reason"] = text_json(context.observation_epoch_reason);
    record["phase"] = text_json(context.phase);
    record["provenance"] = text_json(context.provenance);
    record["trade_id"] = text_json(context.trade_id);
    record["cycle_index"] = context.cycle_index;
    // Taken only after the writes above, because those can add keys to the record and move its
    // parts.
    Json& timing = part(record, "timing");
    const auto started = comparison_number(context.read_started_monotonic);
    const auto completed = comparison_number(context.read_completed_monotonic);
    timing["process_read_started_monotonic"] = json_or_null(started);
    timing["process_read_completed_monotonic"] = json_or_null(completed);
    timing["process_read_started_at"] = text_json(context.read_started_at);
    timing["process_read_completed_at"] = text_json(context.read_completed_at);
    // Clamped at zero: 12.5 to 13.0 gives 0.5, while 13.0 to 12.5 gives 0.0 instead of a negative
    // duration. If either time is missing the duration is null.
    timing["read_duration_seconds"] =
        (started && completed) ? Json(std::max(0.0, *completed - *started)) : Json(nullptr);
    return record;
}

}  // namespace varnix
