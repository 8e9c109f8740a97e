// The price-source comparison records of one trade session, numbered and bounded (oldest dropped
// first), and their journal snapshot.
//
// Thread safety: one re-entrant lock guards numbering, eviction and snapshotting; copying the
// incoming record and attaching its context happen before the lock is taken.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "observation/price_source_comparison.hpp"

namespace varnix {

inline constexpr std::int64_t DEFAULT_MAX_PRICE_SOURCE_COMPARISONS = 50000;

class PriceSourceComparisonStream {
  public:
    // Throws std::invalid_argument when max_records is no integer.
    explicit PriceSourceComparisonStream(const Json& max_records = DEFAULT_MAX_PRICE_SOURCE_COMPARISONS);

    const std::int64_t max_records;

    std::optional<std::string> session_id() const;
    void reset(const Json& session_id = nullptr);
    // Stores a copy with its context (a gap record when `comparison` is no object) and gives a copy.
    Json record(const Json& comparison, const ComparisonContext& context = {});
    // `record_limit` null includes every record.
    Json snapshot(const Json& record_limit = nullptr) const;
    std::size_t size() const;

  private:
    mutable std::recursive_mutex mutex_;
    std::optional<std::string> session_id_;
    std::int64_t next_sequence_ = 0;
    std::int64_t discarded_ = 0;
    std::deque<Json> records_;
};

// The form the journal embeds; never throws. `record_limit` null includes every record.
Json build_price_source_comparison_evidence_snapshot(const PriceSourceComparisonStream* store,
                                                     const Json& session_id = nullptr,
                                                     const Json& record_limit = 0);

// The compact row of one record (48 keys).
Json price_source_comparison_row(const Json& record);

}  // namespace varnix
