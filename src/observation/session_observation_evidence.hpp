// The bounded, serialisable summary of one session's in-memory observation state that journal
// records carry under "session_observation_evidence".
//
// Reads its sources only through their own operations (each takes its own lock), changes nothing,
// touches no browser, and always gives a record: source failures are reported inside it.
#pragma once

#include <functional>

#include "observation/price_source_comparison_stream.hpp"
#include "observation/session_market_observation_controller.hpp"
#include "observation/session_market_observation_stream.hpp"

namespace varnix {

inline constexpr std::int64_t SESSION_OBSERVATION_RECENT_TAIL_LIMIT = 25;
inline constexpr std::int64_t SESSION_OBSERVATION_EPOCH_TAIL_LIMIT = 32;

struct SessionObservationEvidenceOptions {
    Json session_id = nullptr;
    Json recent_observation_limit = SESSION_OBSERVATION_RECENT_TAIL_LIMIT;
    Json epoch_history_limit = SESSION_OBSERVATION_EPOCH_TAIL_LIMIT;
    const PriceSourceComparisonStream* price_source_comparisons = nullptr;
    Json comparison_record_limit = 0;  // null: every record
    bool comparison_file_form = false;  // see PriceSourceComparisonStream::snapshot
};

Json build_session_observation_evidence_snapshot(const SessionMarketObservationStream* stream,
                                                 const SessionMarketObservationController* controller,
                                                 const SessionObservationEvidenceOptions& options = {});

// The same with the observer's diagnostics taken from `observer_diagnostics` (empty: no observer).
Json build_session_observation_evidence_snapshot(const SessionMarketObservationStream* stream,
                                                 const std::function<Json()>& observer_diagnostics,
                                                 const SessionObservationEvidenceOptions& options = {});

}  // namespace varnix
