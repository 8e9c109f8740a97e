// The bounded, asset- and epoch-aware in-memory timeline of one trade session's market
// observations, with its quote-feed progress evidence.
//
// Thread safety: every operation takes the stream's own re-entrant lock and gives copies; no caller
// ever holds a reference into the stream. Nothing outside the pure asset and marker rules is called
// while the lock is held.
//
// Storage: observations sit packed (held_observation.hpp) in one ring in recording order, with a
// second, sorted index by monotonic timestamp pointing at their ring slots, so recording is
// amortised O(1) for in-order timestamps (O(log n + d) for one d places out of order), time-window
// queries are O(log n + k), and retention (anchored on the newest timestamp held, not on the clock)
// drops from the oldest timestamp end without scanning the whole stream. An observation dropped by
// retention out of recording order leaves an emptied slot that is popped when it reaches the front,
// or compacted away once such slots outnumber the held observations. Repeated texts are shared
// through the stream's text pool (see shared_text.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "observation/held_observation.hpp"
#include "observation/observation_records.hpp"
#include "observation/quote_feed_progress.hpp"
#include "observation/shared_text.hpp"

namespace varnix {

inline constexpr std::int64_t DEFAULT_MAX_OBSERVATIONS = 20000;
inline constexpr double DEFAULT_RETENTION_SECONDS = 86400.0;
inline constexpr std::int64_t DEFAULT_MAX_EPOCHS = 1024;
inline constexpr double DEFAULT_CURRENT_FRESHNESS_SECONDS = 5.0;
inline constexpr std::size_t MAX_FEED_PROGRESS_RECORDS = 512;
inline constexpr std::size_t FEED_PROGRESS_TAIL = 16;

// Context laid over a sample by `record`; a null member is not laid over. Context wins.
struct ObservationContext {
    Json asset = nullptr;
    Json phase = nullptr;
    Json provenance = nullptr;
    Json trade_id = nullptr;
};

// Field name of MarketObservation -> the value it must equal. A null value is ignored; a name that
// is no field matches nothing.
using ObservationFilters = std::vector<std::pair<std::string, Json>>;

struct QuoteFeedProgressDiagnostics {
    std::map<std::string, std::int64_t> classification_counts;
    std::optional<std::string> session_id;
    std::optional<std::string> asset;
    std::optional<std::int64_t> observation_epoch;
    std::int64_t retained_record_count = 0;
    std::vector<QuoteFeedProgressRecord> recent_record_tail;
    bool recent_record_tail_truncated = false;
};
Json to_json(const QuoteFeedProgressDiagnostics& diagnostics);

struct FeedProgressLivenessEvidence {
    bool feed_progressed = false;
    std::optional<std::string> reason;  // set for a refused query only
    std::optional<std::string> session_id;
    std::optional<std::string> asset;
    std::optional<std::int64_t> observation_epoch;
    std::optional<std::int64_t> feed_progress_record_sequence;
    std::optional<double> monotonic_timestamp;
    std::optional<std::string> feed_progress_classification;
    Json quote_update_identity;
    Json previous_quote_update_identity;
    std::optional<std::string> provenance;
    std::optional<std::int64_t> positive_observation_count;
};
Json to_json(const FeedProgressLivenessEvidence& evidence);

struct ObservationStreamLimits {
    Json max_observations = DEFAULT_MAX_OBSERVATIONS;
    Json retention_seconds = DEFAULT_RETENTION_SECONDS;
    Json max_epochs = DEFAULT_MAX_EPOCHS;
    Json current_freshness_seconds = DEFAULT_CURRENT_FRESHNESS_SECONDS;
};

// What a price trace needs of one chart quote held by the stream.
struct ChartQuotePoint {
    std::int64_t sequence = 0;
    double monotonic_timestamp = 0.0;
    double price = 0.0;
    std::optional<double> market_meter;
    SharedText chart_symbol;
};

// Counts over every held observation by the fields the evidence snapshot counts, with the oldest
// and the newest observations and the newest `tail_limit`: the counts are kept as observations come
// and go, so a snapshot costs its tail, not the cap.
struct ObservationTallies {
    std::size_t count = 0;
    std::map<std::optional<ObservationPhase>, std::int64_t> by_phase;
    std::map<std::optional<std::string>, std::int64_t> by_provenance;
    std::map<std::optional<std::string>, std::int64_t> by_asset;
    std::map<std::int64_t, std::int64_t> by_epoch;
    // Observations of the active-trade phase by trade id (absent: those without one).
    std::map<std::optional<std::string>, std::int64_t> active_trade_by_trade_id;
    std::optional<MarketObservation> first;
    std::optional<MarketObservation> latest;
    std::vector<MarketObservation> tail;  // the newest `tail_limit`, in recording order
};

class SessionMarketObservationStream {
  public:
    using MonotonicClock = std::function<double()>;

    // Throws std::invalid_argument when max_observations or max_epochs is no integer.
    explicit SessionMarketObservationStream(const ObservationStreamLimits& limits = {},
                                            MonotonicClock clock = {});

    const std::int64_t max_observations;
    const std::optional<double> retention_seconds;
    const std::int64_t max_epochs;
    const std::optional<double> current_freshness_seconds;

    std::optional<std::string> session_id() const;

    ObservationEpoch reset(const Json& session_id = nullptr, const Json& began_monotonic = nullptr,
                           const Json& began_at = nullptr);
    ObservationEpoch begin_epoch(const Json& asset = nullptr, const Json& began_monotonic = nullptr,
                                 const Json& began_at = nullptr, const Json& reason = nullptr);
    ObservationEpoch ensure_current_asset(const Json& asset, const Json& began_monotonic = nullptr,
                                          const Json& began_at = nullptr,
                                          const Json& reason = "asset_change");
    ObservationEpoch current_epoch() const;
    std::vector<ObservationEpoch> epochs() const;

    // `sample` null means none given (an empty record); any other non-object is refused.
    std::optional<MarketObservation> record(const Json& sample, const ObservationContext& context = {});
    std::optional<Json> record_quote_feed_progress(const Json& sample,
                                                   const Json& provenance = "page_liveness_snapshot");

    QuoteFeedProgressDiagnostics quote_feed_progress_diagnostics() const;
    FeedProgressLivenessEvidence feed_progress_liveness_evidence(const Json& start_monotonic,
                                                                 const Json& end_monotonic,
                                                                 const Json& session_id = nullptr,
                                                                 const Json& expected_asset = nullptr) const;

    std::optional<MarketObservation> latest(const ObservationFilters& filters = {}) const;
    // `limit` null means no limit; a limit that is no integer, or 0 or less, gives nothing.
    std::vector<MarketObservation> recent(const Json& limit = nullptr,
                                          const ObservationFilters& filters = {}) const;
    std::vector<MarketObservation> within_time_window(const Json& start_monotonic, const Json& end_monotonic,
                                                      const ObservationFilters& filters = {}) const;
    // The chart quotes (`price_source` "chart_quote") of one epoch and canonical asset, and of one
    // session when given, timed within [start, end], in recording order: the answer of
    // `within_time_window` with those filters, without copying whole records.
    std::vector<ChartQuotePoint> chart_quotes_within(double start_monotonic, double end_monotonic,
                                                     std::int64_t epoch, const std::string& asset,
                                                     const std::optional<std::string>& session_id = std::nullopt) const;
    std::optional<MarketObservation> latest_current(const Json& asset = nullptr,
                                                    const Json& freshness_seconds = nullptr,
                                                    const Json& now_monotonic = nullptr) const;

    // Observations held, in recording order.
    std::vector<MarketObservation> observations() const;
    ObservationTallies observation_tallies(std::size_t tail_limit) const;
    std::size_t size() const;

  private:
    ObservationEpoch& begin_epoch_locked(const std::optional<std::string>& asset_label,
                                         const Json& began_monotonic, const Json& began_at,
                                         const Json& reason);
    void fill_epoch_asset(ObservationEpoch& epoch, const std::optional<std::string>& label,
                          const std::optional<std::string>& asset);
    // The row appended; valid until the next change of the feed-progress rows.
    const QuoteFeedProgressRecord& classify_locked(const ObservationEpoch& epoch, const SharedText& asset,
                                                   double price, const Json& marker,
                                                   std::optional<double> timestamp,
                                                   const SharedText& chart_symbol, SharedText provenance);
    SharedText text_locked(const Json& value);
    // As above, answered from `recent` when it holds the same text (the common case: each field
    // repeats the previous observation's), else through the pool; `recent` keeps the answer.
    SharedText text_locked(const Json& value, SharedText& recent);
    SharedText canonical_locked(const SharedText& label);
    void append_locked(const MarketObservation& observation);
    void unindex_locked(std::size_t slot);
    void pop_front_locked();
    void drop_dead_front_locked();
    void relayout_locked(std::size_t capacity);
    void index_time_locked(std::size_t slot);
    // Counts `held` in (+1) or out (-1) of the live tallies; out before its texts are released.
    void tally_locked(const HeldObservation& held, std::int64_t step);

    // The physical ring slots of the timed observations, sorted by (timestamp, sequence): the key
    // is read from the slot, so an entry costs its index alone.
    using TimeIndex = std::deque<std::size_t>;
    bool slot_before(std::size_t a, std::size_t b) const {
        const HeldObservation& x = ring_[a];
        const HeldObservation& y = ring_[b];
        return x.timed_at() < y.timed_at() || (x.timed_at() == y.timed_at() && x.sequence() < y.sequence());
    }

    std::size_t physical(std::size_t logical) const {
        const std::size_t p = head_ + logical;
        return p >= ring_.size() ? p - ring_.size() : p;
    }
    const HeldObservation& slot_at(std::size_t logical) const { return ring_[physical(logical)]; }
    const QuoteFeedProgressRecord& feed_row_at(std::size_t logical) const {
        const std::size_t p = feed_head_ + logical;
        return feed_ring_[p >= feed_ring_.size() ? p - feed_ring_.size() : p];
    }
    MarketObservation unpack_locked(const HeldObservation& held) const { return held.unpack(held_texts_); }
    const SharedText& text_of(const HeldObservation& held, HeldText field) const {
        return held.text(field, held_texts_);
    }

    MonotonicClock clock_;
    mutable std::recursive_mutex mutex_;
    // Recording order from head_; held_ slots in use, live_ of them holding an observation. Made at
    // the cap (up to a limit, doubling beyond it) with the first observation, so an unused stream
    // costs nothing and a filling one is never copied.
    std::vector<HeldObservation> ring_;
    std::size_t head_ = 0;
    std::size_t held_ = 0;
    std::size_t live_ = 0;
    TimeIndex by_time_;
    HeldTexts held_texts_;  // the texts of the ring's observations
    // The live observations counted as the snapshot counts them; texts by their held ids, which
    // stay theirs while counted (a count that reaches 0 leaves).
    struct LiveTallies {
        std::map<std::optional<ObservationPhase>, std::int64_t> by_phase;
        std::map<std::int64_t, std::int64_t> by_epoch;
        std::map<std::uint32_t, std::int64_t> provenance, asset, active_trade_by_trade_id;
    };
    LiveTallies tallies_;
    TextPool texts_;
    struct RecentTexts {
        SharedText price_source, chart_symbol, asset_label, broker_timezone, trade_id, freshness, provenance,
            active_tab_id;
        SharedText canonical_label, canonical;  // the last label given a canonical identity, and it
    };
    RecentTexts recent_;
    QuoteFeedScope scope_;  // the tracker scope of the last classification, reused while unchanged
    std::vector<QuoteFeedProgressRecord> feed_ring_;  // at most max_feed_progress_ rows, oldest at feed_head_
    std::size_t feed_head_ = 0;
    std::size_t max_feed_progress_;
    std::optional<std::string> session_id_;
    SharedText session_text_;  // session_id_, shared by the rows
    std::int64_t next_sequence_ = 0;
    std::int64_t next_feed_progress_sequence_ = 0;
    std::deque<ObservationEpoch> epochs_;
    std::int64_t epoch_counter_ = 0;
    QuoteFeedProgressTracker tracker_;
};

}  // namespace varnix
