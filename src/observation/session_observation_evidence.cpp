/*
 * Condenses one session's observation stream, observer diagnostics and price source comparisons
 * into a single JSON record. The record starts with defaults; comparison evidence and diagnostics
 * are added next, and last the stream's values are read into locals, tallied and written over the
 * defaults. A missing or failing stream ends the build early with a reason, leaving the same base
 * keys in the same order. Absent texts are counted as "unclassified".
 */
#include "observation/session_observation_evidence.hpp"
#include "foundation/values.hpp"

#include <algorithm>
#include <map>

#include "platform/runtime_info.hpp"

namespace varnix {
namespace {

// Uses the fallback for whatever to_int cannot read, then raises negatives to 0: with a fallback
// of 25, "abc" gives 25, "40" gives 40 and -3 gives 0. The casts to std::size_t further down rely
// on the result being non-negative.
std::int64_t tail_limit(const Json& value, std::int64_t fallback) {
    return std::max<std::int64_t>(0, to_int(value).value_or(fallback));
}

Json counts_json(const std::map<std::string, std::int64_t>& counts) {
    // The map's keys are unique: appended without the object's search for each key, which made a
    // long session's per-order counts quadratic in its orders.
    Json j = Json::object();
    auto& members = j.get_ref<Json::object_t&>();
    members.reserve(counts.size());
    // Calls the underlying container's emplace_back directly, so nothing checks for duplicates
    // here; the entries keep the map's sorted key order.
    for (const auto& [k, v] : counts) members.Container::emplace_back(k, v);
    return j;
}

Json observation_time(const MarketObservation& o) {
    return {{"sequence", o.sequence},
            {"monotonic_timestamp", json_or_null(o.monotonic_timestamp)},
            {"observed_at", json_or_null(o.observed_at)}};
}

}  // namespace

Json build_session_observation_evidence_snapshot(const SessionMarketObservationStream* stream,
                                                 const SessionMarketObservationController* controller,
                                                 const SessionObservationEvidenceOptions& options) {
    // Left empty when there is no controller, which the other overload reads as no observer. The
    // captured raw pointer is used before this call returns and is not kept.
    std::function<Json()> diagnostics;
    if (controller)
        diagnostics = [controller] { return to_json(controller->diagnostics()); };
    return build_session_observation_evidence_snapshot(stream, diagnostics, options);
}

Json build_session_observation_evidence_snapshot(const SessionMarketObservationStream* stream,
                                                 const std::function<Json()>& observer_diagnostics,
                                                 const SessionObservationEvidenceOptions& options) {
    const std::int64_t observation_limit =
        tail_limit(options.recent_observation_limit, SESSION_OBSERVATION_RECENT_TAIL_LIMIT);
    const std::int64_t epoch_limit =
        tail_limit(options.epoch_history_limit, SESSION_OBSERVATION_EPOCH_TAIL_LIMIT);
    // Null stays null and asks for every record. Other values are clamped like the limits above,
    // but unreadable text falls to 0 records, not to a default tail.
    Json comparison_limit = nullptr;
    if (!options.comparison_record_limit.is_null()) {
        comparison_limit = std::max<std::int64_t>(0, to_int(options.comparison_record_limit).value_or(0));
    }

    Json s = Json::object();
    s["schema_version"] = 1;
    s["session_id"] = json_or_null(normalized_text(options.session_id));
    s["stream_available"] = false;
    s["stream_session_id"] = nullptr;
    s["retained_observation_count"] = 0;
    s["current_epoch"] = nullptr;
    s["epoch_transition_count"] = 0;
    s["epoch_reason_counts"] = Json::object();
    s["epoch_history_tail"] = Json::array();
    s["epoch_history_truncated"] = false;
    s["observation_counts"] = {{"by_phase", Json::object()},
                               {"by_provenance", Json::object()},
                               {"by_asset", Json::object()},
                               {"by_epoch", Json::object()}};
    s["special_observer_provenance_counts"] = Json::object();
    s["active_trade_observation_counts_by_trade_id"] = Json::object();
    s["active_trade_observations_without_trade_id"] = 0;
    s["first_observation"] = nullptr;
    s["latest_observation"] = nullptr;
    s["recent_observation_tail"] = Json::array();
    s["recent_observation_tail_truncated"] = false;
    s["quote_feed_progress"] = {{"classification_counts", Json::object()},
                                {"session_id", nullptr},
                                {"asset", nullptr},
                                {"observation_epoch", nullptr}};
    s["general_observer_diagnostics"] = nullptr;
    s["price_source_comparison_evidence"] = build_price_source_comparison_evidence_snapshot(
        options.price_source_comparisons, options.session_id, comparison_limit, options.comparison_file_form);

    // A failure here is noted in its own field and the build goes on, so a failing observer does
    // not hide the stream's data. A result that is not an object leaves the field null.
    if (observer_diagnostics) {
        try {
            Json d = observer_diagnostics();
            if (d.is_object())
                s["general_observer_diagnostics"] = std::move(d);
        } catch (...) {
            s["general_observer_diagnostics_error"] = exception_type_name(std::current_exception());
        }
    }
    if (!stream) {
        s["stream_unavailable_reason"] = "session_market_observations_unavailable";
        return s;
    }

    std::optional<std::string> stream_session;
    ObservationEpoch current;
    std::vector<ObservationEpoch> epochs;
    ObservationTallies observations;
    Json feed_progress;
    // The values go into locals first: if the third call throws, nothing from the first two has
    // reached the record, which still says the stream is unavailable.
    try {
        stream_session = stream->session_id();
        current = stream->current_epoch();
        epochs = stream->epochs();
        observations = stream->observation_tallies(static_cast<std::size_t>(observation_limit));
        feed_progress = to_json(stream->quote_feed_progress_diagnostics());
    } catch (...) {
        s["stream_unavailable_reason"] =
            exception_type_name(std::current_exception()) + ": observation snapshot unavailable";
        return s;
    }

    std::map<std::string, std::int64_t> reasons, by_phase, by_provenance, by_asset, by_epoch, special,
        by_trade;
    std::int64_t without_trade_id = 0;
    for (const auto& e : epochs) ++reasons[e.reason.value_or("unclassified")];
    // Absent texts are renamed and may meet a real "unclassified" entry, so the loops add with +=;
    // plain assignment would lose one of the two counts.
    const auto text_or = [](const std::optional<std::string>& text) { return text.value_or("unclassified"); };
    for (const auto& [phase, n] : observations.by_phase) {
        by_phase[phase ? std::string(observation_phase_value(*phase)) : "unclassified"] += n;
    }
    for (const auto& [provenance, n] : observations.by_provenance) {
        by_provenance[text_or(provenance)] += n;
        // An absent provenance differs from both names, so it is counted as special too, under
        // "unclassified".
        if (provenance != "active_trade_sampler" && provenance != "session_market_observer")
            special[text_or(provenance)] += n;
    }
    for (const auto& [asset, n] : observations.by_asset) by_asset[text_or(asset)] += n;
    // Epoch numbers become text keys and so sort as text: "10" comes before "2".
    for (const auto& [epoch, n] : observations.by_epoch) by_epoch[std::to_string(epoch)] += n;
    for (const auto& [trade_id, n] : observations.active_trade_by_trade_id) {
        if (trade_id) {
            by_trade[*trade_id] += n;
        } else {
            without_trade_id += n;
        }
    }

    // The stream's own id wins over the caller's, which stays when the stream has none.
    if (stream_session)
        s["session_id"] = *stream_session;
    s["stream_available"] = true;
    s["stream_session_id"] = json_or_null(stream_session);
    s["retained_observation_count"] = observations.count;
    s["current_epoch"] = epoch_as_dict(current);
    s["epoch_transition_count"] = epochs.size();
    s["epoch_reason_counts"] = counts_json(reasons);
    Json epoch_tail = Json::array();
    // Capped at the stored count so the start iterator cannot fall before begin(): with 40 epochs
    // and a limit of 32 the loop starts at index 8, with 3 epochs at index 0.
    const std::size_t epoch_count = std::min(epochs.size(), static_cast<std::size_t>(epoch_limit));
    for (auto it = epochs.end() - static_cast<std::ptrdiff_t>(epoch_count); it != epochs.end(); ++it) {
        epoch_tail.push_back(epoch_as_dict(*it));
    }
    s["epoch_history_tail"] = std::move(epoch_tail);
    s["epoch_history_truncated"] = epochs.size() > epoch_count;
    s["observation_counts"] = {{"by_phase", counts_json(by_phase)},
                               {"by_provenance", counts_json(by_provenance)},
                               {"by_asset", counts_json(by_asset)},
                               {"by_epoch", counts_json(by_epoch)}};
    s["special_observer_provenance_counts"] = counts_json(special);
    s["active_trade_observation_counts_by_trade_id"] = counts_json(by_trade);
    s["active_trade_observations_without_trade_id"] = without_trade_id;
    // Dereferencing latest relies on the tallies setting it whenever first is set.
    if (observations.first) {
        s["first_observation"] = observation_time(*observations.first);
        s["latest_observation"] = observation_time(*observations.latest);
    }
    Json tail = Json::array();
    for (const auto& o : observations.tail) tail.push_back(observation_as_dict(o));
    s["recent_observation_tail"] = std::move(tail);
    // 30 retained and 25 returned is truncated, 30 and 30 is not; with a limit of 0, one retained
    // observation is enough to report truncation.
    s["recent_observation_tail_truncated"] = observations.count > observations.tail.size();
    if (feed_progress.is_object())
        s["quote_feed_progress"] = std::move(feed_progress);
    return s;
}

}  // namespace varnix
