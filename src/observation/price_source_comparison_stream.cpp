/*
 * Keeps the newest comparison records of a session in a bounded queue and serves them as
 * snapshots. Each record is packed on arrival: its shape goes to a shared table and its leaves to
 * a spill file, or stay in memory if the file takes none. Summary counts are updated as records
 * enter and leave, so a snapshot need not recount them. The file form of a snapshot replaces
 * repeated parts by references to earlier records and leaves out the rows;
 * PriceSourceComparisonRecordReader and price_source_comparison_rows restore both. Methods ending
 * in _locked expect the caller to hold the mutex.
 */
#include "observation/price_source_comparison_stream.hpp"
#include "foundation/json_line.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/runtime_info.hpp"

namespace varnix {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const Json& field_in(const Json& record, const char* part, const char* key) {
    return record_field(record_field(record, part), key);
}

// Where each summary count reads its value, the text used when it is missing or empty (null: such
// records are not counted), and its key in the summary.
struct SummaryField {
    // Null means the key sits at the top level of the record and not inside a part.
    const char* part;
    const char* key;
    const char* fallback;
    const char* summary_key;
};
// Entry i belongs to counts_[i], both when counting and when a snapshot names the counts. The
// array still compiles with fewer entries than SUMMARY_COUNTS, which would leave null keys, so the
// two must change together.
constexpr std::array<SummaryField, PriceSourceComparisonStream::SUMMARY_COUNTS> kSummaryFields{{
    {"selected", "source", "unselected", "selected_source_counts"},
    {"pending", "value_state", "unclassified", "pending_value_state_counts"},
    {"react", "raw_value_state", "unclassified", "react_raw_value_state_counts"},
    {"errors", "read_result", "unclassified", "read_result_counts"},
    {nullptr, "phase", "unclassified", "phase_counts"},
    {"reader", "execution_state", "unknown", "reader_execution_state_counts"},
    {"reader", "not_attempted_reason", nullptr, "reader_not_attempted_reason_counts"},
}};

// Has the same identifying keys as a real snapshot, with empty arrays for rows and records, so
// code that walks those needs no special case.
Json unavailable_form(const Json& session_id, const std::string& reason) {
    Json j = Json::object();
    j["schema_version"] = COMPARISON_SCHEMA_VERSION;
    j["capture_scope"] = PRICE_SOURCE_COMPARISON_CAPTURE_SCOPE;
    j["available"] = false;
    j["session_id"] = json_or_null(comparison_text(session_id));
    j["unavailable_reason"] = reason;
    j["chronological_rows"] = Json::array();
    j["records"] = Json::array();
    return j;
}

// Parts of a comparison that mostly stay the same from one read to the next: in a file each is
// held whole once and, in the records after it that hold the same, by reference to that record.
struct RepeatedPart {
    const char* part;
    const char* key;  // null: the part itself
};
// Of react only three inner values are listed, since the whole part also holds the quote, and a
// new price would make it differ. The snapshot writer and the record reader both go through this
// table by position.
constexpr std::array<RepeatedPart, 8> kRepeatedParts{{
    {"react", "chart_identity"},
    {"react", "store_metadata"},
    {"react", "quote_update_metadata"},
    {"pending", nullptr},
    {"selected", nullptr},
    {"reader", nullptr},
    {"ui", nullptr},
    {"errors", nullptr},
}};

// The record's value of `repeated` when it is a non-empty record, else null.
Json* repeated_value(Json& record, const RepeatedPart& repeated) {
    // The pointer leads into the record itself, so assigning through it swaps the part in place;
    // it must not be used after keys are added to or removed from the record. Empty objects are
    // passed over, as a reference would save nothing.
    if (!record.is_object())
        return nullptr;
    const auto part = record.find(repeated.part);
    if (part == record.end())
        return nullptr;
    Json* value = &*part;
    if (repeated.key != nullptr) {
        if (!value->is_object())
            return nullptr;
        const auto found = value->find(repeated.key);
        if (found == value->end())
            return nullptr;
        value = &*found;
    }
    return value->is_object() && !value->empty() ? value : nullptr;
}

// The index a reference names, when `value` is one.
std::optional<std::size_t> referenced_record(const Json& value) {
    // Strict on purpose: exactly one key, holding an integer that is not negative. A part with any
    // further key is ordinary data.
    if (!value.is_object() || value.size() != 1)
        return std::nullopt;
    const Json& index = record_field(value, "same_as_record");
    if (!index.is_number_integer() || index.get<std::int64_t>() < 0)
        return std::nullopt;
    return index.get<std::size_t>();
}

}  // namespace

Json price_source_comparison_part_reference(std::size_t index) {
    return {{"same_as_record", index}};
}

PriceSourceComparisonRecordReader::PriceSourceComparisonRecordReader() : whole_(kRepeatedParts.size()) {}

// Restores one record of a file. It must be given the records in file order from the first, one
// call each, since a reference names a position. For four records whose ui is A, A, B, B the file
// holds A, a reference to 0, B and a reference to 2, and whole_ moves from 0 to 2 on the way.
Json PriceSourceComparisonRecordReader::next(Json record) {
    // Advances for every record, even one without repeated parts, to stay in step with the
    // writer's positions.
    const std::size_t index = index_++;
    for (std::size_t part = 0; part < kRepeatedParts.size(); ++part) {
        Json* value = repeated_value(record, kRepeatedParts[part]);
        if (value == nullptr)
            continue;
        if (const auto named = referenced_record(*value)) {
            // The writer names the latest earlier record that held the part whole; anything else
            // is no value.
            const bool held = whole_[part] && whole_[part]->first == *named;
            *value = held ? whole_[part]->second : Json(nullptr);
        } else {
            // Replaces the part held before, so later references can only name this record.
            // emplace destroys the old value first, and the new one is a copy because the record
            // is handed back to the caller.
            whole_[part].emplace(index, *value);
        }
    }
    return record;
}

Json price_source_comparison_records(const Json& snapshot) {
    const Json& records = record_field(snapshot, "records");
    Json resolved = Json::array();
    if (!records.is_array())
        return resolved;
    PriceSourceComparisonRecordReader reader;
    for (const Json& record : records) resolved.push_back(reader.next(record));
    return resolved;
}

// Flattens the nested record into one level, prefixing most names with their part. It reads the
// record in whole form, so records from a file must have their references resolved first.
Json price_source_comparison_row(const Json& r) {
    Json row = Json::object();
    row["sequence"] = record_field(r, "sequence");
    row["session_id"] = record_field(r, "session_id");
    row["browser_captured_at_epoch_ms"] = field_in(r, "timing", "browser_captured_at_epoch_ms");
    for (const char* key : {"process_read_started_at", "process_read_completed_at",
                            "process_read_started_monotonic", "process_read_completed_monotonic"}) {
        row[key] = field_in(r, "timing", key);
    }
    row["expected_asset"] = record_field(r, "expected_asset");
    row["expected_canonical_asset"] = record_field(r, "expected_canonical_asset");
    row["pending_price"] = field_in(r, "pending", "numeric_price");
    row["pending_original_text"] = field_in(r, "pending", "original_text");
    row["pending_available"] = field_in(r, "pending", "available");
    row["pending_value_state"] = field_in(r, "pending", "value_state");
    row["pending_unavailable_reason"] = field_in(r, "pending", "unavailable_reason");
    row["react_price"] = field_in(r, "react", "normalized_numeric_price");
    row["react_raw_quote_value"] = field_in(r, "react", "raw_quote_value");
    row["react_available"] = field_in(r, "react", "available");
    row["react_raw_value_state"] = field_in(r, "react", "raw_value_state");
    row["react_unavailable_reason"] = field_in(r, "react", "unavailable_reason");
    row["react_symbol"] = field_in(r, "react", "chart_symbol");
    row["react_chart_symbol_canonical"] = field_in(r, "react", "chart_symbol_canonical");
    row["react_symbol_state"] = field_in(r, "react", "symbol_state");
    row["react_symbol_matches_expected"] = field_in(r, "react", "symbol_matches_expected");
    row["react_chart_identity"] = field_in(r, "react", "chart_identity");
    row["react_store_metadata"] = field_in(r, "react", "store_metadata");
    row["react_quote_update_metadata"] = field_in(r, "react", "quote_update_metadata");
    row["react_quote_update_metadata_available"] = field_in(r, "react", "quote_update_metadata_available");
    row["react_quote_update_metadata_reason"] = field_in(r, "react", "quote_update_metadata_reason");
    row["react_freshness_classification"] = field_in(r, "react", "freshness_classification");
    row["selected_selection_candidate"] = field_in(r, "selected", "selection_candidate");
    row["selected_source"] = field_in(r, "selected", "source");
    row["selected_price"] = field_in(r, "selected", "normalized_price");
    row["active_tab_id"] = field_in(r, "ui", "active_tab_id");
    row["view_state"] = field_in(r, "ui", "view_state");
    row["view_observed"] = field_in(r, "ui", "view_observed");
    row["reader_invoked"] = field_in(r, "reader", "reader_invoked");
    row["reader_attempted"] = field_in(r, "reader", "reader_attempted");
    row["reader_execution_state"] = field_in(r, "reader", "execution_state");
    row["reader_not_attempted_reason"] = field_in(r, "reader", "not_attempted_reason");
    row["reader_suspension_reason"] = field_in(r, "reader", "suspension_reason");
    row["reader_ownership_state"] = field_in(r, "reader", "ownership_state");
    row["epoch"] = record_field(r, "observation_epoch");
    row["epoch_reason"] = record_field(r, "observation_epoch_reason");
    row["phase"] = record_field(r, "phase");
    row["provenance"] = record_field(r, "provenance");
    row["trade_id"] = record_field(r, "trade_id");
    row["cycle_index"] = record_field(r, "cycle_index");
    row["read_result"] = field_in(r, "errors", "read_result");
    return row;
}

Json price_source_comparison_rows_reference(std::size_t row_count) {
    return {{"rows_of", "records"}, {"row_count", row_count}};
}

// Accepts both snapshot forms: rows that are present are returned as they are, and a reference to
// the records has them rebuilt. Anything else gives an empty array.
Json price_source_comparison_rows(const Json& snapshot) {
    const Json& rows = record_field(snapshot, "chronological_rows");
    if (rows.is_array()) return rows;
    Json built = Json::array();
    if (!rows.is_object() || record_field(rows, "rows_of") != "records") return built;
    for (const Json& record : price_source_comparison_records(snapshot)) {
        built.push_back(price_source_comparison_row(record));
    }
    return built;
}

// A limit that is no integer throws, while zero or a negative one becomes 1. At least one record
// is therefore allowed, and record can drop the front of a full queue without finding it empty.
PriceSourceComparisonStream::PriceSourceComparisonStream(const Json& max_records_value)
    : max_records([&] {
          auto n = to_int(max_records_value);
          if (!n)
              throw std::invalid_argument("max_records must be an integer");
          return std::max<std::int64_t>(1, *n);
      }()) {}

std::optional<std::string> PriceSourceComparisonStream::session_id() const {
    Lock lock(mutex_);
    return session_id_;
}

std::size_t PriceSourceComparisonStream::size() const {
    Lock lock(mutex_);
    return records_.size();
}

// Starts a new session from nothing: sequence numbers begin at 0 again and all counts are dropped
// with the records they describe.
void PriceSourceComparisonStream::reset(const Json& session_id) {
    Lock lock(mutex_);
    session_id_ = comparison_text(session_id);
    next_sequence_ = 0;
    discarded_ = 0;
    // Records go before the shape table, because their packed values hold pointers into it.
    records_.clear();
    shapes_.clear();
    spill_.clear();
    spilled_dead_bytes_ = 0;
    for (auto& counts : counts_) counts.clear();
    symbol_mismatches_ = 0;
}

// Adds a record to the summary with step 1 and takes it out with step -1. Both directions must
// read the same values, so a record may not change between entering and leaving the store.
void PriceSourceComparisonStream::count_locked(const Json& record, std::int64_t step) {
    for (std::size_t i = 0; i < SUMMARY_COUNTS; ++i) {
        const SummaryField& field = kSummaryFields[i];
        const Json& value = field.part ? field_in(record, field.part, field.key) : record_field(record, field.key);
        auto text = normalized_text(value);
        if (!text && !field.fallback)
            continue;
        // A missing entry starts at 0 before the step is added, and an entry that falls to zero is
        // erased, so the summary lists only values that retained records still hold.
        auto it = counts_[i].try_emplace(text ? std::move(*text) : std::string(field.fallback), 0).first;
        it->second += step;
        if (it->second <= 0)
            counts_[i].erase(it);
    }
    // Only a stored false is a mismatch; null means that one of the symbols was unknown.
    const Json& matches = field_in(record, "react", "symbol_matches_expected");
    if (matches.is_boolean() && !matches.get<bool>())
        symbol_mismatches_ += step;
}

// Completes the record, stores it packed and returns it whole. A comparison that is no object is
// replaced by a record of an unavailable read, so each call still takes up a sequence number.
Json PriceSourceComparisonStream::record(const Json& comparison, const ComparisonContext& context) {
    Json stored = comparison.is_object() ? comparison : build_price_source_comparison(nullptr, nullptr);
    stored = attach_price_source_context(std::move(stored), context);
    // Building and attaching context work on local data only, so they are done before taking the
    // lock.
    Lock lock(mutex_);
    // The number keeps rising when old records are dropped. With a limit of 2, the third record
    // gets sequence 2, record 0 leaves and discarded_ becomes 1.
    stored["sequence"] = next_sequence_++;
    stored["session_id"] = json_or_null(session_id_);
    // Room is made before the new record is added, so the queue does not grow beyond max_records.
    if (static_cast<std::int64_t>(records_.size()) >= max_records) {
        drop_front_locked();
        ++discarded_;
    }
    Held& held = records_.emplace_back();
    // There are three ways to hold a record: leaves in the spill file, leaves in memory when the
    // append gives no position, and the plain value when it has no packed form. unpack_locked has
    // to tell the same three apart.
    if (auto draft = pack_json(stored)) {
        if (const auto at = spill_.append(draft->leaves)) {
            held.packed = shapes_.adopt_shape(*draft);
            held.spilled_at = *at;
            held.spilled = true;
        } else {
            held.packed = shapes_.adopt(std::move(*draft));
        }
    } else {
        held.unpacked = std::make_unique<Json>(stored);
    }
    count_locked(stored, 1);
    return stored;
}

void PriceSourceComparisonStream::drop_front_locked() {
    Held& front = records_.front();
    try {
        // Unpacking finishes before any count is touched, so a failed read cannot leave the counts
        // half reduced.
        count_locked(unpack_locked(front), -1);
    } catch (const std::exception&) {
        // Its leaves are unreadable: the record leaves the store, its counts stay behind.
    }
    // The spill file is only appended to, so the bytes of a dropped record stay there as dead
    // space until compaction. They are counted before the packed value gives up its shape.
    if (front.spilled) spilled_dead_bytes_ += front.packed.leaf_bytes();
    shapes_.release(front.packed);
    records_.pop_front();
    compact_spill_locked();
}

// Rewrites the spill file with the leaves still in use. A failure costs nothing but the space: the
// old file and positions stay in force, and the next drop tries again.
void PriceSourceComparisonStream::compact_spill_locked() {
    constexpr std::uint64_t least_worth_compacting = 4 * 1024 * 1024;
    // Runs only with at least 4 MiB dead and at least half of the file dead. 5 MiB dead in a 12
    // MiB file waits, since 10 is less than 12; 6 MiB dead in the same file is enough.
    if (spilled_dead_bytes_ < least_worth_compacting || spilled_dead_bytes_ * 2 < spill_.size()) return;
    // Into a new file first: a read or write that fails leaves the held records as they were.
    SpillFile fresh;
    std::vector<std::uint64_t> moved;
    try {
        for (const Held& held : records_) {
            if (!held.spilled) continue;
            const auto at = fresh.append(spill_.read(held.spilled_at, held.packed.leaf_bytes()));
            if (!at) return;
            moved.push_back(*at);
        }
    } catch (const std::exception&) {
        return;
    }
    // Nothing is changed until all leaves have been copied. moved holds one position for each
    // spilled record in queue order, so this second walk must skip the same records as the first.
    auto next = moved.begin();
    for (Held& held : records_) {
        if (held.spilled) held.spilled_at = *next++;
    }
    spill_ = std::move(fresh);
    spilled_dead_bytes_ = 0;
}

// Rebuilds the whole record from whichever form record chose. Reading spilled leaves can throw,
// which the callers have to expect.
Json PriceSourceComparisonStream::unpack_locked(const Held& held) const {
    if (held.unpacked) return *held.unpacked;
    if (held.spilled) return held.packed.unpack_with(spill_.read(held.spilled_at, held.packed.leaf_bytes()));
    return held.packed.unpack();
}

// Describes the store at one moment, with the lock held throughout. A null limit includes all
// records; the limit cuts only the rows and records, while the summary covers everything retained.
Json PriceSourceComparisonStream::snapshot(const Json& record_limit, bool file_form) const {
    Json s = Json::object();
    Lock lock(mutex_);
    std::size_t included = records_.size();
    std::optional<std::int64_t> limit;
    if (!record_limit.is_null()) {
        // A negative limit, or one that is no integer, counts as 0 and gives a snapshot with no
        // records.
        limit = std::max<std::int64_t>(0, to_int(record_limit).value_or(0));
        included = std::min<std::size_t>(included, static_cast<std::size_t>(*limit));
    }
    s["schema_version"] = COMPARISON_SCHEMA_VERSION;
    s["capture_scope"] = PRICE_SOURCE_COMPARISON_CAPTURE_SCOPE;
    s["available"] = true;
    s["session_id"] = json_or_null(session_id_);
    s["retained_record_count"] = records_.size();
    s["discarded_record_count"] = discarded_;
    s["record_limit"] = json_or_null(limit);
    s["included_record_count"] = included;
    s["records_truncated"] = included < records_.size();
    Json summary = Json::object();
    for (std::size_t i = 0; i < SUMMARY_COUNTS; ++i) {
        Json counts = Json::object();
        for (const auto& [value, count] : counts_[i]) counts[value] = count;
        summary[kSummaryFields[i].summary_key] = std::move(counts);
    }
    summary["react_symbol_mismatch_count"] = symbol_mismatches_;
    s["summary"] = std::move(summary);
    // For a file, a session's whole store (tens of thousands of records) is never a tree of
    // values, which would be several times its text, all at once.
    if (file_form) {
        std::vector<std::uint8_t> copies_text{'['};
        std::array<std::optional<std::pair<std::size_t, Json>>, kRepeatedParts.size()> whole;
        std::size_t index = 0;
        // Starts at the newest included records: with 10 held and a limit of 3 it walks the last
        // three, oldest first. index counts from 0 within this selection, as the reader does, and
        // is unrelated to the stored sequence.
        for (auto it = records_.end() - static_cast<std::ptrdiff_t>(included); it != records_.end();
             ++it, ++index) {
            // More than the opening bracket in the buffer means that a record was already written,
            // so a separator is due.
            if (copies_text.size() > 1) copies_text.insert(copies_text.end(), {',', ' '});
            Json record = unpack_locked(*it);
            for (std::size_t part = 0; part < kRepeatedParts.size(); ++part) {
                Json* value = repeated_value(record, kRepeatedParts[part]);
                // A value that reads as a reference itself is held whole, so it is never taken for one.
                if (value == nullptr || referenced_record(*value))
                    continue;
                // Compares with the latest whole copy only. A part that changes and then changes
                // back is written whole again, which is why the reader needs to remember just one
                // copy of each part.
                if (whole[part] && whole[part]->second == *value) {
                    *value = price_source_comparison_part_reference(whole[part]->first);
                } else {
                    whole[part].emplace(index, *value);
                }
            }
            const std::string text = json_line(record);
            copies_text.insert(copies_text.end(), text.begin(), text.end());
        }
        copies_text.push_back(']');
        // The rows can be derived from the records, so the file carries only a note of where they
        // come from and how many there are.
        s["chronological_rows"] = price_source_comparison_rows_reference(included);
        s["records"] = preformatted_json(std::move(copies_text));
        return s;
    }
    Json rows = Json::array();
    Json copies = Json::array();
    for (auto it = records_.end() - static_cast<std::ptrdiff_t>(included); it != records_.end(); ++it) {
        Json record = unpack_locked(*it);
        // The row is built before the record is moved into the array, after which it could no
        // longer be read.
        rows.push_back(price_source_comparison_row(record));
        copies.push_back(std::move(record));
    }
    s["chronological_rows"] = std::move(rows);
    s["records"] = std::move(copies);
    return s;
}

// Gives the caller a snapshot in every case: a missing store or an exception while reading becomes
// the unavailable form with a reason, so evidence gathering can go on.
Json build_price_source_comparison_evidence_snapshot(const PriceSourceComparisonStream* store,
                                                     const Json& session_id, const Json& record_limit,
                                                     bool file_form) {
    if (!store)
        return unavailable_form(session_id, "price_source_comparisons_unavailable");
    try {
        Json s = store->snapshot(record_limit, file_form);
        if (s["session_id"].is_null())
            s["session_id"] = json_or_null(comparison_text(session_id));
        return s;
    } catch (const std::exception& e) {
        return unavailable_form(session_id, exception_type_name(e) + ": comparison snapshot unavailable");
    }
}

}  // namespace varnix
