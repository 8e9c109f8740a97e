/*
 * Keeps the market samples of one session in a bounded in-memory ring and groups them into
 * numbered epochs; a new epoch begins when the asset changes or a caller asks for one. `record`
 * reads a sample through a view, settles its epoch, runs a chart quote through the feed-progress
 * tracker and packs the result into a ring slot. A second index lists the timed slots in time
 * order for window queries. Queries hand out copies unpacked under the stream's lock. Methods
 * ending in `_locked` work on that shared state and expect their caller to hold the lock. `reset`
 * clears the recorded history for a new session.
 */
#include "observation/session_market_observation_stream.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/text_chars.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace varnix {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Zero passes; a negative number or a value without a finite number gives none. For the retention
// time none switches trimming by age off, while for the freshness limit it makes `latest_current`
// return nothing.
std::optional<double> non_negative(const Json& value) {
    auto number = finite_number(value);
    if (!number || *number < 0)
        return std::nullopt;
    return number;
}

// Values below 1 are raised to 1, so 0 and -5 both become 1. The ring can therefore hold an
// observation, and the epoch list keeps its newest entry, which `epochs_.back()` relies on
// throughout.
std::int64_t positive_integer(const Json& value, const char* name) {
    auto number = to_int(value);
    if (!number)
        throw std::invalid_argument(std::string(name) + " must be an integer");
    return std::max<std::int64_t>(1, *number);
}

// The sample keys `record` reads.
enum class Key {
    // The order must match `kKeyNames`: `key_of` turns a position in that table straight into a
    // key. `count` stays last, as it gives the size of the view's array.
    price,
    price_source,
    usable,
    asset,
    chart_symbol,
    chartSymbol,
    symbol,
    monotonic_timestamp,
    local_time,
    observed_at,
    recorded_at,
    market_meter,
    marketMeter,
    broker_time,
    brokerTime,
    broker_timezone,
    broker_zone,
    brokerZone,
    trade_id,
    phase,
    freshness,
    provenance,
    active_tab_id,
    activeTabId,
    captured_at,
    capturedAt,
    quote_update_identity,
    count
};

constexpr std::string_view kKeyNames[] = {
    "price",
    "price_source",
    "usable",
    "asset",
    "chart_symbol",
    "chartSymbol",
    "symbol",
    "monotonic_timestamp",
    "local_time",
    "observed_at",
    "recorded_at",
    "market_meter",
    "marketMeter",
    "broker_time",
    "brokerTime",
    "broker_timezone",
    "broker_zone",
    "brokerZone",
    "trade_id",
    "phase",
    "freshness",
    "provenance",
    "active_tab_id",
    "activeTabId",
    "captured_at",
    "capturedAt",
    "quote_update_identity",
};
// Catches a name missing from the table or a key without one, but not two entries in the wrong
// order.
static_assert(std::size(kKeyNames) == static_cast<std::size_t>(Key::count));

// The lengths are compared first, so most names are ruled out without looking at their characters.
// A name outside the table gives none and the view ignores it.
std::optional<Key> key_of(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kKeyNames); ++i) {
        if (kKeyNames[i].size() == name.size() && kKeyNames[i] == name)
            return static_cast<Key>(i);
    }
    return std::nullopt;
}

// A sample seen through its context: context entries that are not null win. The sample's keys are
// read in one pass, so each look-up afterwards is an array index, not a scan of the record.
class SampleView {
  public:
    // The view stores pointers into the sample and the context, so both must outlive it and stay
    // unchanged. A sample that is not an object adds no fields. The context goes on last, which is
    // what lets it win.
    SampleView(const Json& sample, const ObservationContext& context) {
        if (sample.is_object()) {
            for (auto it = sample.begin(); it != sample.end(); ++it) {
                if (const auto key = key_of(it.key()))
                    fields_[static_cast<std::size_t>(*key)] = &*it;
            }
        }
        overlay(Key::asset, context.asset);
        overlay(Key::phase, context.phase);
        overlay(Key::provenance, context.provenance);
        overlay(Key::trade_id, context.trade_id);
    }

    // A null pointer means the key is absent; a key that is present but holds null gives a pointer
    // to that null. `first` depends on the difference.
    const Json* find(Key key) const { return fields_[static_cast<std::size_t>(key)]; }
    const Json& get(Key key) const {
        const Json* value = find(key);
        return value ? *value : null_record_value();
    }
    // The first key's value when that key is present (even holding null), else the fallback's.
    const Json& first(std::initializer_list<Key> keys) const {
        // A present null ends the search: with `monotonic_timestamp` null and `local_time` 5.0 the
        // result is null, and the observation is stored without a time.
        for (Key key : keys) {
            if (const Json* value = find(key))
                return *value;
        }
        return null_record_value();
    }

  private:
    void overlay(Key key, const Json& value) {
        if (!value.is_null())
            fields_[static_cast<std::size_t>(key)] = &value;
    }
    std::array<const Json*, static_cast<std::size_t>(Key::count)> fields_{};
};

// Unlike `first`, this goes on to the second spelling when the first one is null or blank, not
// just when it is absent.
std::optional<std::string> chart_symbol_text(const SampleView& view) {
    if (auto text = normalized_text(view.get(Key::chart_symbol)))
        return text;
    return normalized_text(view.get(Key::chartSymbol));
}

// normalized_text without a copy: a view of the trimmed stored text, or of `scratch` holding the
// text of a non-text value.
std::optional<std::string_view> text_view(const Json& value, std::string& scratch) {
    // The result points into `value` or `scratch`, so it may be used only while both live and
    // `scratch` is not written again.
    std::string_view text;
    if (value.is_string()) {
        text = value.get_ref<const std::string&>();
    } else {
        auto converted = value_as_text(value);
        if (!converted)
            return std::nullopt;
        scratch = std::move(*converted);
        text = scratch;
    }
    text = c_strip(text);
    if (text.empty())
        return std::nullopt;
    return text;
}

// The classifications as shared texts, so a row and its observation share one copy.
const SharedText& classification_text(std::string_view classification) {
    // Built once, at the first call, and handed out by reference, so rows copy a shared text and
    // not the characters.
    static const SharedText texts[] = {
        QUOTE_IDENTITY_BASELINE,
        NEW_QUOTE_PRICE_CHANGED,
        NEW_QUOTE_PRICE_UNCHANGED,
        SAME_QUOTE_STATE,
        QUOTE_IDENTITY_REPEATED_PRICE_CHANGED,
        QUOTE_IDENTITY_REGRESSED,
        QUOTE_IDENTITY_UNAVAILABLE,
    };
    for (const SharedText& text : texts) {
        if (text == classification)
            return text;
    }
    static const SharedText unknown;  // the tracker gives only the seven above
    return unknown;
}

// One shared text for the rows that `record` makes, so it needn't be interned again for each chart
// quote.
const SharedText& market_observation_provenance() {
    static const SharedText text{"market_observation"};
    return text;
}

// The first ring is the cap's, up to this many slots (6.8 MB): a long session then fills it
// without the ring ever being copied into a larger one, which left the smaller rings' memory
// behind as holes in the heap. A larger cap grows from there by doubling.
constexpr std::size_t kFirstRingCapacityLimit = std::size_t{1} << 16;

// The entries of a sorted time index over `ring` timed within [start, end].
template <typename Index, typename Ring>
auto time_range(const Index& index, const Ring& ring, double start, double end) {
    // Both ends are inclusive: for times 1, 2, 2, 5 the range 2 to 2 gives the two middle entries.
    // The index holds timed slots only, so `timed_at` has a value to compare. The iterators last
    // until the index changes, so callers keep the lock while they use them.
    auto first = std::lower_bound(index.begin(), index.end(), start,
                                  [&ring](std::size_t slot, double t) { return ring[slot].timed_at() < t; });
    auto last = std::upper_bound(first, index.end(), end,
                                 [&ring](double t, std::size_t slot) { return t < ring[slot].timed_at(); });
    return std::make_pair(first, last);
}

using FieldReader = Json (*)(const MarketObservation&);

struct FieldEntry {
    std::string_view name;
    FieldReader read;
};

// The names a query may filter on, each with a function that reads the field as JSON. A new field
// of the observation can't be filtered on until it has a row here.
const std::vector<FieldEntry>& field_table() {
    static const std::vector<FieldEntry> table{
        {"sequence", [](const MarketObservation& o) { return Json(o.sequence); }},
        {"session_id", [](const MarketObservation& o) { return json_or_null(o.session_id); }},
        {"epoch", [](const MarketObservation& o) { return Json(o.epoch); }},
        {"monotonic_timestamp",
         [](const MarketObservation& o) { return json_or_null(o.monotonic_timestamp); }},
        {"observed_at", [](const MarketObservation& o) { return json_or_null(o.observed_at); }},
        {"asset", [](const MarketObservation& o) { return json_or_null(o.asset); }},
        {"asset_label", [](const MarketObservation& o) { return json_or_null(o.asset_label); }},
        {"price", [](const MarketObservation& o) { return Json(o.price); }},
        {"price_source", [](const MarketObservation& o) { return json_or_null(o.price_source); }},
        {"market_meter", [](const MarketObservation& o) { return json_or_null(o.market_meter); }},
        {"broker_time", [](const MarketObservation& o) { return json_or_null(o.broker_time); }},
        {"broker_timezone", [](const MarketObservation& o) { return json_or_null(o.broker_timezone); }},
        {"chart_symbol", [](const MarketObservation& o) { return json_or_null(o.chart_symbol); }},
        {"chart_symbol_canonical",
         [](const MarketObservation& o) { return json_or_null(o.chart_symbol_canonical); }},
        {"trade_id", [](const MarketObservation& o) { return json_or_null(o.trade_id); }},
        {"phase",
         [](const MarketObservation& o) {
             // The phase is given as its text, the same form `CompiledFilters` turns a wanted
             // phase into.
             return o.phase ? Json(std::string(observation_phase_value(*o.phase))) : Json(nullptr);
         }},
        {"freshness", [](const MarketObservation& o) { return json_or_null(o.freshness); }},
        {"provenance", [](const MarketObservation& o) { return json_or_null(o.provenance); }},
        {"active_tab_id", [](const MarketObservation& o) { return json_or_null(o.active_tab_id); }},
        {"captured_at", [](const MarketObservation& o) { return o.captured_at; }},
        {"quote_update_identity", [](const MarketObservation& o) { return o.quote_update_identity; }},
        {"previous_quote_update_identity",
         [](const MarketObservation& o) { return o.previous_quote_update_identity; }},
        {"feed_progress_classification",
         [](const MarketObservation& o) { return json_or_null(o.feed_progress_classification); }},
        {"feed_progress_price_changed",
         [](const MarketObservation& o) { return json_or_null(o.feed_progress_price_changed); }},
        {"feed_progress_baseline_reset",
         [](const MarketObservation& o) { return Json(o.feed_progress_baseline_reset); }},
    };
    return table;
}

// Filters resolved once per query.
class CompiledFilters {
  public:
    // A null value means "don't filter on this field", so it can't be used to ask for observations
    // where the field is empty.
    explicit CompiledFilters(const ObservationFilters& filters) {
        for (const auto& [name, value] : filters) {
            if (value.is_null())
                continue;
            const auto& table = field_table();
            auto it =
                std::find_if(table.begin(), table.end(), [&](const FieldEntry& e) { return e.name == name; });
            if (it == table.end()) {
                // A name that isn't in the table makes the whole query come back empty instead of
                // being ignored, which would return too much.
                matches_nothing_ = true;
                continue;
            }
            Json wanted = value;
            // The wanted phase goes through the same conversion as a recorded one. A phase that
            // isn't recognised becomes null here, just as `record` stores no phase for it.
            if (name == "phase") {
                auto phase = observation_phase_from(value);
                wanted = phase ? Json(std::string(observation_phase_value(*phase))) : Json(nullptr);
            } else if (name == "asset") {
                // Observations hold the canonical asset, so the wanted one is brought to that form
                // too. The field `asset_label` is compared as given.
                wanted = json_or_null(canonical_asset_identity(value));
            }
            checks_.push_back({it->read, std::move(wanted)});
        }
    }
    // The filters combine as "and"; with none left after the nulls are dropped, every observation
    // matches.
    bool operator()(const MarketObservation& o) const {
        if (matches_nothing_)
            return false;
        for (const auto& [read, wanted] : checks_) {
            if (read(o) != wanted)
                return false;
        }
        return true;
    }

  private:
    std::vector<std::pair<FieldReader, Json>> checks_;
    bool matches_nothing_ = false;
};

}  // namespace

Json to_json(const QuoteFeedProgressDiagnostics& d) {
    Json j = Json::object();
    Json counts = Json::object();
    for (const auto& [k, v] : d.classification_counts) counts[k] = v;
    j["classification_counts"] = counts;
    j["session_id"] = json_or_null(d.session_id);
    j["asset"] = json_or_null(d.asset);
    j["observation_epoch"] = json_or_null(d.observation_epoch);
    j["retained_record_count"] = d.retained_record_count;
    Json tail = Json::array();
    for (const auto& row : d.recent_record_tail) tail.push_back(quote_feed_progress_record_as_dict(row));
    j["recent_record_tail"] = tail;
    j["recent_record_tail_truncated"] = d.recent_record_tail_truncated;
    return j;
}

// The keys present depend on the outcome. A reason leaves just the flag and the reason; no
// progress adds the session, asset and epoch that were searched; progress adds the row that proves
// it and the count.
Json to_json(const FeedProgressLivenessEvidence& e) {
    Json j = Json::object();
    j["feed_progressed"] = e.feed_progressed;
    if (e.reason) {
        j["reason"] = *e.reason;
        return j;
    }
    j["session_id"] = json_or_null(e.session_id);
    j["asset"] = json_or_null(e.asset);
    j["observation_epoch"] = json_or_null(e.observation_epoch);
    if (e.feed_progressed) {
        j["feed_progress_record_sequence"] = json_or_null(e.feed_progress_record_sequence);
        j["monotonic_timestamp"] = json_or_null(e.monotonic_timestamp);
        j["feed_progress_classification"] = json_or_null(e.feed_progress_classification);
        j["quote_update_identity"] = e.quote_update_identity;
        j["previous_quote_update_identity"] = e.previous_quote_update_identity;
        j["provenance"] = json_or_null(e.provenance);
        j["positive_observation_count"] = json_or_null(e.positive_observation_count);
    }
    return j;
}

// `max_feed_progress_` is worked out from `max_observations`, so that member must be initialised
// first, which the order of declaration in the class decides. The feed rows get the smaller of the
// two bounds. Without a clock from the caller the stream uses `monotonic_seconds`.
SessionMarketObservationStream::SessionMarketObservationStream(const ObservationStreamLimits& limits,
                                                               MonotonicClock clock)
    : max_observations(positive_integer(limits.max_observations, "max_observations")),
      retention_seconds(non_negative(limits.retention_seconds)),
      max_epochs(positive_integer(limits.max_epochs, "max_epochs")),
      current_freshness_seconds(non_negative(limits.current_freshness_seconds)),
      clock_(clock ? std::move(clock) : MonotonicClock(monotonic_seconds)),
      max_feed_progress_(static_cast<std::size_t>(
          std::min<std::int64_t>(max_observations, static_cast<std::int64_t>(MAX_FEED_PROGRESS_RECORDS)))) {
    // There is an epoch from the start, without asset, session or reason, so `epochs_.back()` is
    // valid before the first `reset`. No lock is needed, as no other thread can have the object
    // yet.
    begin_epoch_locked(std::nullopt, nullptr, nullptr, nullptr);
}

std::optional<std::string> SessionMarketObservationStream::session_id() const {
    Lock lock(mutex_);
    return session_id_;
}

std::size_t SessionMarketObservationStream::size() const {
    Lock lock(mutex_);
    // Counts live observations, not occupied slots: a slot emptied by the retention rule can stay
    // in the ring for a while.
    return live_;
}

// Sequence numbers start again at 0 and the first epoch is number 1, so neither identifies an
// observation across two sessions. The new epoch has no asset until a sample or a caller names
// one.
ObservationEpoch SessionMarketObservationStream::reset(const Json& session_id, const Json& began_monotonic,
                                                       const Json& began_at) {
    Lock lock(mutex_);
    // The storage is kept for the next session; only what it holds goes.
    for (std::size_t i = 0; i < held_; ++i) ring_[physical(i)] = HeldObservation{};
    // Zeroed only after the loop above, which needs the old head and count to find the occupied
    // slots.
    head_ = 0;
    held_ = 0;
    live_ = 0;
    by_time_.clear();
    tallies_ = LiveTallies{};
    // The slots were overwritten without releasing their texts one by one; clearing the whole
    // table settles that. It must not be cleared while a live slot still refers to it.
    held_texts_.clear();
    feed_ring_.clear();
    feed_head_ = 0;
    // The remembered texts go together with the table they came from; otherwise they would go on
    // being handed out though the new table doesn't hold them.
    texts_.clear();
    recent_ = RecentTexts{};
    session_id_ = normalized_text(session_id);
    // Interned after the clearing above, so the session's text belongs to the new table and the
    // observations of the session can share it.
    session_text_ = texts_.intern(session_id_);
    next_sequence_ = 0;
    next_feed_progress_sequence_ = 0;
    epoch_counter_ = 0;
    epochs_.clear();
    tracker_.reset();
    return begin_epoch_locked(std::nullopt, began_monotonic, began_at, "session_start");
}

// The reference returned is to the newest entry of a deque. It stays valid while entries are added
// at the back or dropped at the front, until its own epoch is dropped or `reset` clears the list.
ObservationEpoch& SessionMarketObservationStream::begin_epoch_locked(
    const std::optional<std::string>& asset_label, const Json& began_monotonic, const Json& began_at,
    const Json& reason) {
    ++epoch_counter_;
    ObservationEpoch epoch;
    epoch.epoch = epoch_counter_;
    epoch.session_id = session_id_;
    // Without a label the epoch stays open for an asset; `fill_epoch_asset` supplies it later.
    if (asset_label) {
        epoch.asset = canonical_asset_identity_of_text(*asset_label);
        epoch.asset_label = asset_label;
    }
    epoch.began_monotonic = finite_number(began_monotonic);
    epoch.began_at = value_as_text(began_at);
    epoch.reason = value_as_text(reason);
    // The new epoch is added before the oldest are dropped. With a bound of 3 and epochs 4, 5, 6
    // held, adding 7 leaves 5, 6, 7. As the bound is at least 1, the new one stays. Observations
    // of a dropped epoch remain in the ring.
    epochs_.push_back(std::move(epoch));
    while (static_cast<std::int64_t>(epochs_.size()) > max_epochs) epochs_.pop_front();
    return epochs_.back();
}

// Begins a new epoch even when the asset is the current one; `ensure_current_asset` is the call
// that leaves a matching epoch alone. A blank asset gives an epoch still open for one.
ObservationEpoch SessionMarketObservationStream::begin_epoch(const Json& asset, const Json& began_monotonic,
                                                             const Json& began_at, const Json& reason) {
    Lock lock(mutex_);
    return begin_epoch_locked(normalized_text(asset), began_monotonic, began_at, reason);
}

// Names an open epoch in place. Its number and start stay as they were, so untagged observations
// recorded before belong to the same epoch as those that follow.
void SessionMarketObservationStream::fill_epoch_asset(ObservationEpoch& epoch,
                                                      const std::optional<std::string>& label,
                                                      const std::optional<std::string>& asset) {
    epoch.asset = asset;
    epoch.asset_label = label;
}

// Repeating the call with the same asset changes nothing. The text is brought to its canonical
// form before the lock is taken, which keeps that work out of the locked part.
ObservationEpoch SessionMarketObservationStream::ensure_current_asset(const Json& asset,
                                                                      const Json& began_monotonic,
                                                                      const Json& began_at,
                                                                      const Json& reason) {
    auto label = normalized_text(asset);
    auto identity = label ? canonical_asset_identity_of_text(*label) : std::nullopt;
    Lock lock(mutex_);
    ObservationEpoch& current = epochs_.back();
    // An asset that can't be identified leaves the current epoch as it is, so a missing label
    // never ends an epoch here.
    if (!identity || current.asset == identity)
        return current;
    // An open epoch takes the asset instead of being followed by a new one. With EUR/USD current,
    // a call for GBP/USD passes this test and begins the next epoch below.
    if (!current.asset) {
        fill_epoch_asset(current, label, identity);
        return current;
    }
    return begin_epoch_locked(label, began_monotonic, began_at, reason);
}

ObservationEpoch SessionMarketObservationStream::current_epoch() const {
    Lock lock(mutex_);
    return epochs_.back();
}

std::vector<ObservationEpoch> SessionMarketObservationStream::epochs() const {
    Lock lock(mutex_);
    return {epochs_.begin(), epochs_.end()};
}

SharedText SessionMarketObservationStream::text_locked(const Json& value) {
    std::string scratch;
    const auto text = text_view(value, scratch);
    return text ? texts_.intern(*text) : SharedText();
}

// Remembers the last text of one field, so a run of samples with the same value skips the look-up
// in the table. Each field needs its own `recent`, or two fields would keep displacing each other.
// A blank value returns an empty text and leaves the remembered one in place.
SharedText SessionMarketObservationStream::text_locked(const Json& value, SharedText& recent) {
    std::string scratch;
    const auto text = text_view(value, scratch);
    if (!text)
        return {};
    if (!(recent == *text))
        recent = texts_.intern(*text);
    return recent;
}

// Holds the last label with its canonical form, as samples mostly repeat one asset. Callers that
// alternate between two labels get the right answer but compute it each time.
SharedText SessionMarketObservationStream::canonical_locked(const SharedText& label) {
    if (!label)
        return {};
    if (!(recent_.canonical_label == label)) {
        // The label is replaced after the canonical form: if computing that throws, the old pair
        // is still together and no label is left beside another's identity.
        recent_.canonical = texts_.intern(canonical_asset_identity_of_text(*label));
        recent_.canonical_label = label;
    }
    return recent_.canonical;
}

// Runs one quote through the tracker and keeps the outcome as a row. The reference returned points
// into the row ring, so the caller must copy what it needs before the next quote is classified.
const QuoteFeedProgressRecord& SessionMarketObservationStream::classify_locked(
    const ObservationEpoch& epoch, const SharedText& asset, double price, const Json& marker,
    std::optional<double> timestamp, const SharedText& chart_symbol, SharedText provenance) {
    // The scope is rebuilt only when the session, asset or epoch differs, which saves copying its
    // strings for each quote. The epoch number comes first as the cheapest to compare.
    if (std::get<2>(scope_) != epoch.epoch || std::get<1>(scope_) != epoch.asset ||
        std::get<0>(scope_) != session_id_) {
        scope_ = {session_id_, epoch.asset, epoch.epoch};
    }
    QuoteFeedProgress progress = tracker_.observe(scope_, price, marker);
    QuoteFeedProgressRecord* row;
    if (feed_ring_.size() < max_feed_progress_) {
        row = &feed_ring_.emplace_back();
    } else {
        // Full: the oldest row's place takes the new one.
        row = &feed_ring_[feed_head_];
        // The head moves on to what is now the oldest row and wraps at the end: with 3 rows, head
        // 2 goes back to 0.
        feed_head_ = feed_head_ + 1 == feed_ring_.size() ? 0 : feed_head_ + 1;
    }
    // A reused place still holds the old row, so each field has to be assigned here; a new field
    // left out would show the old quote's value. The sequence runs on when rows are overwritten.
    row->sequence = next_feed_progress_sequence_++;
    row->session_id = session_text_;
    row->epoch = epoch.epoch;
    row->monotonic_timestamp = timestamp;
    row->asset = asset;
    row->chart_symbol = chart_symbol;
    row->quote_update_identity = std::move(progress.quote_update_identity);
    row->previous_quote_update_identity = std::move(progress.previous_quote_update_identity);
    row->classification = classification_text(progress.classification);
    row->price_changed = progress.price_changed;
    row->baseline_reset = progress.baseline_reset;
    row->provenance = std::move(provenance);
    return *row;
}

// The slot is the observation's, already in the ring.
void SessionMarketObservationStream::index_time_locked(std::size_t slot) {
    const auto before = [this](std::size_t a, std::size_t b) { return slot_before(a, b); };
    // Samples mostly arrive in time order, so the slot usually goes at the end without a search.
    if (by_time_.empty() || before(by_time_.back(), slot)) {
        by_time_.push_back(slot);
        return;
    }
    // A late sample is inserted in its place: with times 1, 2, 4 held, a sample timed 3 goes
    // before 4. Slots that compare equal stay ahead of the new one.
    by_time_.insert(std::upper_bound(by_time_.begin(), by_time_.end(), slot, before), slot);
}

// The slot's observation is still in the ring.
void SessionMarketObservationStream::unindex_locked(std::size_t slot) {
    // Finding the slot compares the times stored in the ring, so this has to run before the slot
    // is released.
    if (!by_time_.empty() && by_time_.front() == slot) {
        by_time_.pop_front();  // the common case: the oldest leaves first
        return;
    }
    auto it = std::lower_bound(by_time_.begin(), by_time_.end(), slot,
                               [this](std::size_t a, std::size_t b) { return slot_before(a, b); });
    // The search stops at the first slot not ordered before this one, which need not be this one;
    // the check keeps another observation's entry from being erased.
    if (it != by_time_.end() && *it == slot)
        by_time_.erase(it);
}

// Needs at least one held slot. The index entry and the tallies are undone first because both read
// the slot's contents, which `release` gives up. An emptied slot is already out of both, so for it
// only the head and the count move.
void SessionMarketObservationStream::pop_front_locked() {
    HeldObservation& front = ring_[head_];
    if (front.live()) {
        if (front.monotonic_timestamp())
            unindex_locked(head_);
        tally_locked(front, -1);
        front.release(held_texts_);
        --live_;
    }
    head_ = physical(1);
    --held_;
}

// Emptied slots behind a live one stay where they are, since the ring can only shrink from its
// ends.
void SessionMarketObservationStream::drop_dead_front_locked() {
    while (held_ > 0 && !ring_[head_].live()) {
        head_ = physical(1);
        --held_;
    }
}

// `capacity` must be no less than the number of live slots. Emptied slots are left out, so this
// also serves to compact the ring at its present size.
void SessionMarketObservationStream::relayout_locked(std::size_t capacity) {
    // Live slots move to the front of a new ring in recording order; the index follows them.
    std::vector<HeldObservation> moved(capacity);
    // Maps an old slot number to its new one. Entries for emptied slots keep a meaningless 0, but
    // the time index no longer lists those slots.
    std::vector<std::size_t> new_place(ring_.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < held_; ++i) {
        const std::size_t p = physical(i);
        if (!ring_[p].live())
            continue;
        new_place[p] = n;
        moved[n++] = std::move(ring_[p]);
    }
    // Only the slot numbers change. The times behind them and the order of recording stay the
    // same, so the index remains sorted without a new sort.
    for (std::size_t& slot : by_time_) slot = new_place[slot];
    ring_.swap(moved);
    head_ = 0;
    held_ = n;
}

// Adds an observation with step 1 and takes it out with -1, so the counts match the live slots at
// any time. It must be called before a slot is released, with the same contents it was added with.
void SessionMarketObservationStream::tally_locked(const HeldObservation& held, std::int64_t step) {
    const auto add = [step](auto& counts, const auto& key) {
        const auto it = counts.try_emplace(key, 0).first;
        // A count that falls to zero loses its entry, so the maps list only values that some live
        // observation has.
        if ((it->second += step) == 0)
            counts.erase(it);
    };
    const auto phase = held.phase();
    add(tallies_.by_phase, phase);
    add(tallies_.by_epoch, held.epoch());
    add(tallies_.provenance, held.text_id(HeldText::provenance));
    add(tallies_.asset, held.text_id(HeldText::asset));
    // An observation in an active trade without a trade id is counted too, under the id of the
    // empty text.
    if (phase == ObservationPhase::ACTIVE_TRADE)
        add(tallies_.active_trade_by_trade_id, held.text_id(HeldText::trade_id));
}

// Stores one observation and then enforces the bounds by count, by age and on emptied slots. The
// steps can move slots about, so slot numbers and references taken before the call can't be used
// after it.
void SessionMarketObservationStream::append_locked(const MarketObservation& observation) {
    // The count bound first, so a full ring has room without growing past the cap.
    while (static_cast<std::int64_t>(live_) >= max_observations) {
        // With the emptied slots gone, the pop below removes a live observation, so each round
        // lowers `live_` by one. At a cap of 3 with 3 live, the oldest leaves and the new one
        // brings it back to 3.
        drop_dead_front_locked();
        pop_front_locked();
    }
    drop_dead_front_locked();
    if (held_ == ring_.size()) {
        const std::size_t capacity = ring_.size();
        const std::size_t cap = static_cast<std::size_t>(max_observations);
        // The ring is full, so at least one of three remedies is needed. If half or more of the
        // slots are emptied, compacting is enough: 40 of 64 gives 80 >= 64. With 10 of 64 it would
        // soon be full again, so the ring grows.
        const std::size_t dead = held_ - live_;
        if (dead > 0 && dead * 2 >= held_) {
            relayout_locked(capacity);
        } else if (capacity < cap) {
            // A cap of 100 gives 100 slots at once. A cap of 100000 starts with 65536 and goes to
            // 100000 next, as doubling is cut off at the cap.
            relayout_locked(capacity == 0 ? std::min(cap, kFirstRingCapacityLimit) : std::min(cap, capacity * 2));
        } else {
            relayout_locked(capacity * 2);  // emptied slots in the middle; bounded by the rule below
        }
    }
    // Worked out only now, because a new layout changes both the head and the size of the ring.
    const std::size_t place = physical(held_);
    ring_[place] = HeldObservation(observation, held_texts_);
    tally_locked(ring_[place], 1);
    ++held_;
    ++live_;
    if (observation.monotonic_timestamp)
        index_time_locked(place);
    // Retention is anchored on the newest timestamp held; untimed observations leave only by count.
    if (retention_seconds && !by_time_.empty()) {
        // With the newest time at 500 and a retention of 300 s the cutoff is 200: an observation
        // timed 200 stays, one timed 199 goes. The newest is never below the cutoff, so the loop
        // ends with it still held. A late sample older than the cutoff is stored and released
        // again within this same call.
        const double cutoff = ring_[by_time_.back()].timed_at() - *retention_seconds;
        while (!by_time_.empty() && ring_[by_time_.front()].timed_at() < cutoff) {
            // The tally needs the contents, and the loop condition the time, so the release comes
            // after both and the index entry goes at once.
            tally_locked(ring_[by_time_.front()], -1);
            ring_[by_time_.front()].release(held_texts_);  // the slot goes later
            by_time_.pop_front();
            --live_;
        }
    }
    drop_dead_front_locked();
    // Emptied slots caught behind an untimed or late observation can't leave by the front. Once
    // they outnumber the live ones by more than 64 the ring is compacted: with 100 live, 165
    // emptied slots trigger it and 164 don't. The allowance of 64 spares small rings frequent
    // copying.
    if (held_ - live_ > live_ + 64)
        relayout_locked(ring_.size());
}

// Returns the stored observation, or none for a refused sample. The refusals all come before the
// epoch, the tracker or the sequence is touched, so a refused sample leaves the history as it was.
// The result is a copy and stays valid when the ring later drops the observation.
std::optional<MarketObservation> SessionMarketObservationStream::record(const Json& sample,
                                                                        const ObservationContext& context) {
    // A null sample gets past this test but has no price, and the context can't supply one, so it
    // is refused just below.
    if (!sample.is_null() && !sample.is_object())
        return std::nullopt;
    const SampleView view(sample, context);
    const auto price = finite_number(view.get(Key::price));
    if (!price)
        return std::nullopt;
    const Json& source_value = view.get(Key::price_source);
    bool chart_quote = false;
    {
        std::string scratch;
        const auto source = text_view(source_value, scratch);
        chart_quote = source && *source == "chart_quote";
    }
    if (chart_quote) {
        // Only an explicit false refuses the quote; a missing flag or one of another type lets it
        // through. Samples from other sources aren't checked for it.
        const Json& usable = view.get(Key::usable);
        if (usable.is_boolean() && !usable.get<bool>())
            return std::nullopt;
    }

    // Values that need no shared text are read before the lock is taken.
    MarketObservation o;
    o.price = *price;
    // The raw values are kept as well as the converted ones, because a new epoch takes them as its
    // beginning.
    const Json& timestamp_value = view.first({Key::monotonic_timestamp, Key::local_time});
    const Json& observed_at_value = view.first({Key::observed_at, Key::recorded_at});
    o.monotonic_timestamp = finite_number(timestamp_value);
    o.observed_at = normalized_text(observed_at_value);
    o.market_meter = finite_number(view.first({Key::market_meter, Key::marketMeter}));
    o.broker_time = normalized_text(view.first({Key::broker_time, Key::brokerTime}));
    o.phase = observation_phase_from(view.get(Key::phase));
    o.captured_at = view.first({Key::captured_at, Key::capturedAt});
    bool expected_given = false;          // an asset label in the sample or context
    std::optional<std::string> expected;  // its canonical identity
    {
        std::string scratch;
        // A label that has no canonical form still counts as given. The current epoch's asset then
        // isn't taken as the expectation, though the later check against the epoch still applies.
        if (const auto label = text_view(view.get(Key::asset), scratch)) {
            expected_given = true;
            expected = canonical_asset_identity_of_text(*label);
        }
    }

    Lock lock(mutex_);
    o.price_source = text_locked(source_value, recent_.price_source);
    o.chart_symbol = text_locked(view.get(Key::chart_symbol), recent_.chart_symbol);
    // Tries the second spelling when the first is absent, null or blank. Both share one remembered
    // text, as they mean the same field.
    if (!o.chart_symbol)
        o.chart_symbol = text_locked(view.get(Key::chartSymbol), recent_.chart_symbol);
    o.chart_symbol_canonical = canonical_locked(o.chart_symbol);
    // A pointer, since an asset change further down may replace it with the new epoch.
    ObservationEpoch* reference = &epochs_.back();
    if (chart_quote) {
        // The chart identity is the canonical form of the chart symbol text; eligible only for the
        // expected asset (the context's, else the current epoch's).
        if (!o.chart_symbol_canonical)
            return std::nullopt;
        if (!expected_given)
            expected = reference->asset;
        // With EUR/USD expected, a quote whose chart shows GBP/USD is refused, so a price from the
        // wrong chart isn't filed under the expected asset.
        if (expected && !(o.chart_symbol_canonical == *expected))
            return std::nullopt;
        // Holds even when the caller expects the asset the chart shows: a chart quote can name an
        // open epoch but can't begin a new one for another asset. The switch has to come first,
        // through `ensure_current_asset`, `begin_epoch` or a sample of another source.
        if (reference->asset && !(o.chart_symbol_canonical == reference->asset))
            return std::nullopt;
        o.asset_label = o.chart_symbol;
        o.asset = o.chart_symbol_canonical;
    } else {
        // The first key present decides, so an `asset` holding null hides the chart symbol.
        // Without a usable label the observation has no asset and joins the current epoch.
        o.asset_label = text_locked(
            view.first({Key::asset, Key::chart_symbol, Key::chartSymbol, Key::symbol}), recent_.asset_label);
        o.asset = canonical_locked(o.asset_label);
    }
    // An open epoch takes this asset, a different one begins a new epoch, and an equal or missing
    // one changes nothing. After the checks above a chart quote can only reach the first or the
    // last case.
    if (!reference->asset && o.asset) {
        fill_epoch_asset(*reference, o.asset_label.to_optional(), o.asset.to_optional());
    } else if (o.asset && !(o.asset == reference->asset)) {
        reference = &begin_epoch_locked(o.asset_label.to_optional(), timestamp_value, observed_at_value,
                                        "asset_change");
    }
    o.broker_timezone = text_locked(view.first({Key::broker_timezone, Key::broker_zone, Key::brokerZone}),
                                    recent_.broker_timezone);
    o.trade_id = text_locked(view.get(Key::trade_id), recent_.trade_id);
    o.freshness = text_locked(view.get(Key::freshness), recent_.freshness);
    o.provenance = text_locked(view.get(Key::provenance), recent_.provenance);
    o.active_tab_id = text_locked(view.first({Key::active_tab_id, Key::activeTabId}), recent_.active_tab_id);

    o.sequence = next_sequence_;
    o.session_id = session_text_;
    o.epoch = reference->epoch;
    if (chart_quote) {
        const Json& marker = view.get(Key::quote_update_identity);
        // The row lies in a ring that a later quote may overwrite, so its fields are copied into
        // the observation right away, while the lock is held.
        const QuoteFeedProgressRecord& row =
            classify_locked(*reference, o.asset, *price, marker, o.monotonic_timestamp, o.chart_symbol,
                            market_observation_provenance());
        o.quote_update_identity = marker;
        o.previous_quote_update_identity = row.previous_quote_update_identity;
        o.feed_progress_classification = row.classification;
        o.feed_progress_price_changed = row.price_changed;
        o.feed_progress_baseline_reset = row.baseline_reset;
    }
    // Moves on only for samples that passed every check, so refused ones leave no gaps in the
    // numbering.
    ++next_sequence_;
    append_locked(o);
    return o;
}

// Classifies a chart quote without storing an observation. It shares the tracker and the row ring
// with `record`, so such a quote also takes part in later comparisons. It neither names nor begins
// an epoch: an epoch still open for an asset refuses the quote.
std::optional<Json> SessionMarketObservationStream::record_quote_feed_progress(const Json& sample,
                                                                               const Json& provenance) {
    if (!sample.is_null() && !sample.is_object())
        return std::nullopt;
    // A named local, because the view may keep pointers into the context it is given.
    const ObservationContext no_context;
    const SampleView view(sample, no_context);
    const auto price = finite_number(view.get(Key::price));
    if (!price)
        return std::nullopt;

    Lock lock(mutex_);
    const ObservationEpoch& current = epochs_.back();
    const auto source = normalized_text(view.get(Key::price_source));
    if (!source || *source != "chart_quote")
        return std::nullopt;
    const Json& usable = view.get(Key::usable);
    if (usable.is_boolean() && !usable.get<bool>())
        return std::nullopt;
    if (!current.asset)
        return std::nullopt;
    if (!chart_quote_is_asset_eligible(sample, Json(*current.asset)))
        return std::nullopt;
    // The quote must also show the epoch's own asset, as its row is filed under that asset.
    if (chart_quote_asset_identity(sample) != current.asset)
        return std::nullopt;

    // The row is turned into a separate JSON value before the lock is released, so the caller
    // holds nothing that a later quote can overwrite.
    return quote_feed_progress_record_as_dict(
        classify_locked(current, texts_.intern(current.asset), *price, view.get(Key::quote_update_identity),
                        finite_number(view.first({Key::monotonic_timestamp, Key::local_time})),
                        texts_.intern(chart_symbol_text(view)), text_locked(provenance)));
}

QuoteFeedProgressDiagnostics SessionMarketObservationStream::quote_feed_progress_diagnostics() const {
    Lock lock(mutex_);
    QuoteFeedProgressDiagnostics d;
    // These counts come from the tracker, not from the retained rows, so they needn't add up to
    // the row count below.
    d.classification_counts = tracker_.counts();
    d.session_id = session_id_;
    d.asset = epochs_.back().asset;
    d.observation_epoch = epochs_.back().epoch;
    const std::size_t rows = feed_ring_.size();
    d.retained_record_count = static_cast<std::int64_t>(rows);
    // Never more than the rows held, so `rows - tail` can't wrap below zero. The tail lists the
    // newest rows, oldest of them first.
    const std::size_t tail = std::min(rows, FEED_PROGRESS_TAIL);
    d.recent_record_tail.reserve(tail);
    for (std::size_t i = rows - tail; i < rows; ++i) d.recent_record_tail.push_back(feed_row_at(i));
    d.recent_record_tail_truncated = rows > FEED_PROGRESS_TAIL;
    return d;
}

// Looks for proof that the quote feed moved within a time window. There are three outcomes: a
// reason when the question can't be answered, no progress without a reason when it was searched in
// vain, and progress with the newest matching row.
FeedProgressLivenessEvidence SessionMarketObservationStream::feed_progress_liveness_evidence(
    const Json& start_monotonic, const Json& end_monotonic, const Json& session_id,
    const Json& expected_asset) const {
    FeedProgressLivenessEvidence e;
    const auto start = finite_number(start_monotonic);
    const auto end = finite_number(end_monotonic);
    if (!start || !end) {
        e.reason = "monotonic_window_unavailable";
        return e;
    }
    if (*end < *start) {
        e.reason = "monotonic_window_invalid";
        return e;
    }
    Lock lock(mutex_);
    const ObservationEpoch& current = epochs_.back();
    // A null session id, like a null expected asset below, skips its check. A blank id doesn't: it
    // matches only a stream without a session.
    if (!session_id.is_null() && normalized_text(session_id) != session_id_) {
        e.reason = "session_mismatch";
        return e;
    }
    if (!current.asset) {
        e.reason = "asset_unavailable";
        return e;
    }
    if (!expected_asset.is_null() && canonical_asset_identity(expected_asset) != current.asset) {
        e.reason = "asset_mismatch";
        return e;
    }
    e.session_id = session_id_;
    e.asset = current.asset;
    e.observation_epoch = current.epoch;
    const QuoteFeedProgressRecord* last = nullptr;
    std::int64_t count = 0;
    // Goes from the oldest row to the newest, so `last` ends on the row recorded last, which need
    // not have the latest time when samples came in late.
    for (std::size_t i = 0; i < feed_ring_.size(); ++i) {
        const QuoteFeedProgressRecord& row = feed_row_at(i);
        // The row ring outlives an epoch, so rows of earlier epochs are still in it and have to be
        // passed over.
        if (!(row.session_id == session_id_) || row.epoch != current.epoch || !(row.asset == current.asset))
            continue;
        // Both ends of the window count as inside. A row without a time can't be placed in the
        // window and is never proof.
        if (!row.monotonic_timestamp || *row.monotonic_timestamp < *start || *row.monotonic_timestamp > *end)
            continue;
        if (!is_positive_feed_progress(*row.classification))
            continue;
        last = &row;
        ++count;
    }
    // No reason is set here: the session, asset and epoch filled in above tell the caller what was
    // searched.
    if (!last)
        return e;
    e.feed_progressed = true;
    e.feed_progress_record_sequence = last->sequence;
    e.monotonic_timestamp = last->monotonic_timestamp;
    e.feed_progress_classification = last->classification.to_optional();
    e.quote_update_identity = last->quote_update_identity;
    e.previous_quote_update_identity = last->previous_quote_update_identity;
    e.provenance = last->provenance.to_optional();
    e.positive_observation_count = count;
    return e;
}

// "Latest" goes by recording order, not by timestamp. The filters are resolved before the lock is
// taken, and the walk from the back stops at the first match.
std::optional<MarketObservation> SessionMarketObservationStream::latest(
    const ObservationFilters& filters) const {
    const CompiledFilters matches(filters);
    Lock lock(mutex_);
    for (std::size_t i = held_; i-- > 0;) {
        const HeldObservation& held = slot_at(i);
        if (!held.live())
            continue;
        MarketObservation o = unpack_locked(held);
        if (matches(o))
            return o;
    }
    return std::nullopt;
}

// A null limit means no limit; zero, a negative number or a value that isn't an integer gives an
// empty result.
std::vector<MarketObservation> SessionMarketObservationStream::recent(
    const Json& limit, const ObservationFilters& filters) const {
    std::optional<std::int64_t> wanted;
    if (!limit.is_null()) {
        wanted = to_int(limit);
        if (!wanted || *wanted <= 0)
            return {};
    }
    const CompiledFilters matches(filters);
    std::vector<MarketObservation> out;
    Lock lock(mutex_);
    for (std::size_t i = held_; i-- > 0;) {
        // The limit counts matches, not slots looked at, so with a narrow filter the walk may go
        // back through the whole ring.
        if (wanted && static_cast<std::int64_t>(out.size()) >= *wanted)
            break;
        const HeldObservation& held = slot_at(i);
        if (!held.live())
            continue;
        MarketObservation o = unpack_locked(held);
        if (matches(o))
            out.push_back(std::move(o));
    }
    // Collected from the newest back, then turned round so that callers get the oldest first.
    std::reverse(out.begin(), out.end());
    return out;
}

// Bounds in the wrong order are swapped, not refused. Observations without a time aren't in the
// index, so they never appear, whatever the window.
std::vector<MarketObservation> SessionMarketObservationStream::within_time_window(
    const Json& start_monotonic, const Json& end_monotonic, const ObservationFilters& filters) const {
    auto start = finite_number(start_monotonic);
    auto end = finite_number(end_monotonic);
    if (!start || !end)
        return {};
    if (*end < *start)
        std::swap(start, end);
    const CompiledFilters matches(filters);
    std::vector<MarketObservation> out;
    Lock lock(mutex_);
    const auto [first, last] = time_range(by_time_, ring_, *start, *end);
    for (auto it = first; it != last; ++it) {
        MarketObservation o = unpack_locked(ring_[*it]);
        if (matches(o))
            out.push_back(std::move(o));
    }
    // Recording order; already sorted when timestamps arrived in order.
    const auto by_sequence = [](const MarketObservation& a, const MarketObservation& b) {
        return a.sequence < b.sequence;
    };
    // The index gives time order. If a sample timed 5 was recorded before one timed 3, it yields
    // sequences 1, 0, which are put back to 0, 1. The check spares the sort when nothing came
    // late.
    if (!std::is_sorted(out.begin(), out.end(), by_sequence))
        std::sort(out.begin(), out.end(), by_sequence);
    return out;
}

// A narrower form of the window query: it compares the packed slots directly and copies out a few
// fields, without unpacking whole observations. `asset` is compared as it stands, so it must
// already be in canonical form.
std::vector<ChartQuotePoint> SessionMarketObservationStream::chart_quotes_within(
    double start_monotonic, double end_monotonic, std::int64_t epoch, const std::string& asset,
    const std::optional<std::string>& session_id) const {
    if (!std::isfinite(start_monotonic) || !std::isfinite(end_monotonic))
        return {};
    if (end_monotonic < start_monotonic)
        std::swap(start_monotonic, end_monotonic);
    std::vector<ChartQuotePoint> out;
    Lock lock(mutex_);
    const auto [first, last] = time_range(by_time_, ring_, start_monotonic, end_monotonic);
    // Room for every quote of the window at once: growing would copy the points again each time.
    out.reserve(static_cast<std::size_t>(std::distance(first, last)));
    bool ordered = true;
    for (auto it = first; it != last; ++it) {
        const HeldObservation& o = ring_[*it];
        if (o.epoch() != epoch || !(text_of(o, HeldText::price_source) == "chart_quote") ||
            !(text_of(o, HeldText::asset) == asset))
            continue;
        if (session_id && !(text_of(o, HeldText::session_id) == *session_id))
            continue;
        // Notices during the walk whether a point is out of recording order, so no second pass is
        // needed to decide on sorting.
        if (!out.empty() && out.back().sequence > o.sequence())
            ordered = false;
        out.push_back({o.sequence(), o.timed_at(), o.price(), o.market_meter(),
                       text_of(o, HeldText::chart_symbol)});
    }
    // Recording order; already sorted when timestamps arrived in order.
    if (!ordered) {
        std::sort(out.begin(), out.end(),
                  [](const ChartQuotePoint& a, const ChartQuotePoint& b) { return a.sequence < b.sequence; });
    }
    return out;
}

// Gives the newest observation of the current epoch if it is fresh enough, else none. A null asset
// means the epoch's own, a null limit the stream's default and a null time the stream's clock.
std::optional<MarketObservation> SessionMarketObservationStream::latest_current(
    const Json& asset, const Json& freshness_seconds, const Json& now_monotonic) const {
    std::optional<double> limit;
    {
        Lock lock(mutex_);
        const ObservationEpoch& current = epochs_.back();
        const auto check = asset.is_null() ? current.asset : canonical_asset_identity(asset);
        if (!current.asset || check != current.asset)
            return std::nullopt;
        const HeldObservation* newest = nullptr;
        for (std::size_t i = held_; i-- > 0;) {
            const HeldObservation& o = slot_at(i);
            if (!o.live())
                continue;
            if (o.epoch() == current.epoch && text_of(o, HeldText::asset) == current.asset) {
                newest = &o;
                break;
            }
            // Epoch numbers don't fall in recording order, so once an older one shows up there is
            // nothing of the current epoch further back.
            if (o.epoch() < current.epoch)
                break;  // older epochs are never a fallback
        }
        if (!newest)
            return std::nullopt;
        limit = freshness_seconds.is_null() ? current_freshness_seconds : non_negative(freshness_seconds);
        // Only the newest match is judged. If it has no time, the result is none; the search
        // doesn't go back to an older one that has.
        const auto timestamp = newest->monotonic_timestamp();
        if (!limit || !timestamp)
            return std::nullopt;
        const auto now =
            now_monotonic.is_null() ? std::optional<double>(clock_()) : finite_number(now_monotonic);
        // A time before the observation's own is refused, as its age would be negative and would
        // pass any limit.
        if (!now || !std::isfinite(*now) || *now < *timestamp)
            return std::nullopt;
        // An age equal to the limit still counts as fresh: with a limit of 5 and a timestamp of
        // 100, 105 passes and 106 doesn't.
        if (*now - *timestamp > *limit)
            return std::nullopt;
        return unpack_locked(*newest);
    }
}

std::vector<MarketObservation> SessionMarketObservationStream::observations() const {
    Lock lock(mutex_);
    std::vector<MarketObservation> out;
    out.reserve(live_);
    for (std::size_t i = 0; i < held_; ++i) {
        const HeldObservation& held = slot_at(i);
        if (held.live())
            out.push_back(unpack_locked(held));
    }
    return out;
}

// The counts are kept up to date as observations come and go, so they are copied here and the ring
// isn't scanned for them. All of it is taken under one lock and describes the same moment.
ObservationTallies SessionMarketObservationStream::observation_tallies(std::size_t tail_limit) const {
    ObservationTallies out;
    Lock lock(mutex_);
    out.count = live_;
    out.by_phase = tallies_.by_phase;
    out.by_epoch = tallies_.by_epoch;
    const auto copy_into = [this](const std::map<std::uint32_t, std::int64_t>& from,
                                  std::map<std::optional<std::string>, std::int64_t>& to) {
        // The tallies are kept by text id; the texts are looked up here, and adding joins ids that
        // give the same text.
        for (const auto& [id, n] : from) to[held_texts_.text(id).to_optional()] += n;
    };
    copy_into(tallies_.provenance, out.by_provenance);
    copy_into(tallies_.asset, out.by_asset);
    copy_into(tallies_.active_trade_by_trade_id, out.active_trade_by_trade_id);
    // Must come before the walk below, which relies on finding a live slot when it reads `latest`.
    if (live_ == 0)
        return out;
    // The newest `tail_limit` from the end, the oldest from the front: dead slots are skipped.
    const std::size_t wanted = std::min(tail_limit, live_);
    out.tail.reserve(wanted);
    const HeldObservation* latest = nullptr;
    // The second condition keeps the walk going for a `tail_limit` of 0, where the tail is
    // complete at once but the newest observation still has to be found.
    for (std::size_t i = held_; i-- > 0 && (out.tail.size() < wanted || !latest);) {
        const HeldObservation& o = slot_at(i);
        if (!o.live())
            continue;
        if (!latest)
            latest = &o;
        if (out.tail.size() < wanted)
            out.tail.push_back(unpack_locked(o));
    }
    std::reverse(out.tail.begin(), out.tail.end());
    out.latest = unpack_locked(*latest);
    for (std::size_t i = 0; i < held_; ++i) {
        if (slot_at(i).live()) {
            out.first = unpack_locked(slot_at(i));
            break;
        }
    }
    return out;
}

}  // namespace varnix
