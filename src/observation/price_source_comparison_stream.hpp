// The price-source comparison records of one trade session, numbered and bounded (oldest dropped
// first), and their journal snapshot.
//
// Thread safety: one re-entrant lock guards numbering, eviction and snapshotting; copying the
// incoming record and attaching its context happen before the lock is taken.
//
// Storage: records are held packed (one shared shape per distinct record shape, leaves in one
// buffer; about a tenth of the record as a JSON tree), their leaves in a spill file rather than in
// memory (only the session's end reads them back), and unpacked only for a snapshot that includes
// them. The summary counts are kept up to date as records arrive and leave, so the per-cycle
// snapshot (no records included) never touches the held records.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/packed_json.hpp"
#include "foundation/spill_file.hpp"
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
    // `record_limit` null includes every record. `file_form`: for a snapshot that only goes to a
    // file. The records are a preformatted value (preformatted_json), written one record at a time,
    // never a tree of them all, and the rows, each a projection of its record, are not written a
    // second time: `chronological_rows` holds their reference form (price_source_comparison_rows).
    // A record's repeated parts are held by reference (price_source_comparison_part_reference).
    Json snapshot(const Json& record_limit = nullptr, bool file_form = false) const;
    std::size_t size() const;

    // The summary's counted values, in summary order.
    static constexpr std::size_t SUMMARY_COUNTS = 7;
    using Counts = std::map<std::string, std::int64_t>;

  private:
    // What stays in memory per record (a session holds thousands): its shape and where its leaves
    // are. A record leaving the store is read back once to take it out of the summary counts.
    struct Held {
        PackedJson packed;             // its leaves in memory unless spilled
        std::uint64_t spilled_at = 0;  // where its leaves are in the spill file, when spilled
        bool spilled = false;
        std::unique_ptr<Json> unpacked;  // only for a record that has no packed form
    };
    // Adds `step` (1 or -1) to the summary counts of one record.
    void count_locked(const Json& record, std::int64_t step);
    Json unpack_locked(const Held& held) const;
    void drop_front_locked();
    // Rewrites the spill file with the held records' leaves only, once the dropped ones outweigh them.
    void compact_spill_locked();

    mutable std::recursive_mutex mutex_;
    std::optional<std::string> session_id_;
    std::int64_t next_sequence_ = 0;
    std::int64_t discarded_ = 0;
    std::deque<Held> records_;
    PackedJsonShapes shapes_;
    SpillFile spill_;
    std::uint64_t spilled_dead_bytes_ = 0;  // leaves of dropped records still in the spill file
    std::array<Counts, SUMMARY_COUNTS> counts_;
    std::int64_t symbol_mismatches_ = 0;
};

// The form the journal embeds; never throws. `record_limit` null includes every record.
Json build_price_source_comparison_evidence_snapshot(const PriceSourceComparisonStream* store,
                                                     const Json& session_id = nullptr,
                                                     const Json& record_limit = 0, bool file_form = false);

// The compact row of one record (48 keys).
Json price_source_comparison_row(const Json& record);

// In a file's records, a part that is the same as in an earlier record (`react.chart_identity`,
// `react.store_metadata`, `react.quote_update_metadata`, `pending`, `selected`, `reader`, `ui`,
// `errors`) is held by reference to the record that holds it whole: {"same_as_record": index in
// `records`}.
Json price_source_comparison_part_reference(std::size_t index);
// A reference names the latest earlier record that held the part whole.
//
// Reads a file's records in their order, one at a time, each with its references replaced by the
// parts they name (null for one that names no such record); records held whole read as they stand.
class PriceSourceComparisonRecordReader {
  public:
    PriceSourceComparisonRecordReader();
    Json next(Json record);

  private:
    std::size_t index_ = 0;
    std::vector<std::optional<std::pair<std::size_t, Json>>> whole_;  // per part: where and what it last was
};
// A snapshot's `records`, read so.
Json price_source_comparison_records(const Json& snapshot);

// The reference form of a snapshot's rows: {"rows_of": "records", "row_count": n}, the rows being
// the projections of the snapshot's `records`, in order.
Json price_source_comparison_rows_reference(std::size_t row_count);
// A snapshot's rows: its `chronological_rows` list as stored, or, for the reference form, the rows
// of its `records`; an empty list when neither is there.
Json price_source_comparison_rows(const Json& snapshot);

}  // namespace varnix
