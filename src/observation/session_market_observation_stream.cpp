#include "observation/session_market_observation_stream.hpp"
#include "foundation/values.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace varnix {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<double> non_negative(const Json& value) {
    auto number = finite_number(value);
    if (!number || *number < 0)
        return std::nullopt;
    return number;
}

std::int64_t positive_integer(const Json& value, const char* name) {
    auto number = to_int(value);
    if (!number)
        throw std::invalid_argument(std::string(name) + " must be an integer");
    return std::max<std::int64_t>(1, *number);
}

const Json& null_json() {
    static const Json null_value;
    return null_value;
}

// A sample seen through its context: context entries that are not null win.
class SampleView {
  public:
    SampleView(const Json& sample, const ObservationContext& context) : sample_(sample), context_(context) {}

    const Json* find(std::string_view key) const {
        if (const Json* overlay = context_value(key); overlay && !overlay->is_null())
            return overlay;
        if (!sample_.is_object())
            return nullptr;
        auto it = sample_.find(key);
        return it == sample_.end() ? nullptr : &*it;
    }
    const Json& get(std::string_view key) const {
        const Json* value = find(key);
        return value ? *value : null_json();
    }
    // The first key's value when that key is present (even holding null), else the fallback's.
    const Json& first(std::initializer_list<std::string_view> keys) const {
        for (auto key : keys) {
            if (const Json* value = find(key))
                return *value;
        }
        return null_json();
    }

  private:
    const Json* context_value(std::string_view key) const {
        if (key == "asset")
            return &context_.asset;
        if (key == "phase")
            return &context_.phase;
        if (key == "provenance")
            return &context_.provenance;
        if (key == "trade_id")
            return &context_.trade_id;
        return nullptr;
    }
    const Json& sample_;
    const ObservationContext& context_;
};

std::optional<std::string> chart_symbol_text(const SampleView& view) {
    if (auto text = normalized_text(view.get("chart_symbol")))
        return text;
    return normalized_text(view.get("chartSymbol"));
}

using FieldReader = Json (*)(const MarketObservation&);

struct FieldEntry {
    std::string_view name;
    FieldReader read;
};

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
    explicit CompiledFilters(const ObservationFilters& filters) {
        for (const auto& [name, value] : filters) {
            if (value.is_null())
                continue;
            const auto& table = field_table();
            auto it =
                std::find_if(table.begin(), table.end(), [&](const FieldEntry& e) { return e.name == name; });
            if (it == table.end()) {
                matches_nothing_ = true;
                continue;
            }
            Json wanted = value;
            if (name == "phase") {
                auto phase = observation_phase_from(value);
                wanted = phase ? Json(std::string(observation_phase_value(*phase))) : Json(nullptr);
            } else if (name == "asset") {
                wanted = json_or_null(canonical_asset_identity(value));
            }
            checks_.push_back({it->read, std::move(wanted)});
        }
    }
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

SessionMarketObservationStream::SessionMarketObservationStream(const ObservationStreamLimits& limits,
                                                               MonotonicClock clock)
    : max_observations(positive_integer(limits.max_observations, "max_observations")),
      retention_seconds(non_negative(limits.retention_seconds)),
      max_epochs(positive_integer(limits.max_epochs, "max_epochs")),
      current_freshness_seconds(non_negative(limits.current_freshness_seconds)),
      clock_(clock ? std::move(clock) : MonotonicClock(steady_seconds)),
      max_feed_progress_(static_cast<std::size_t>(
          std::min<std::int64_t>(max_observations, static_cast<std::int64_t>(MAX_FEED_PROGRESS_RECORDS)))) {
    begin_epoch_locked(std::nullopt, nullptr, nullptr, nullptr);
}

std::optional<std::string> SessionMarketObservationStream::session_id() const {
    Lock lock(mutex_);
    return session_id_;
}

std::size_t SessionMarketObservationStream::size() const {
    Lock lock(mutex_);
    return live_;
}

ObservationEpoch SessionMarketObservationStream::reset(const Json& session_id, const Json& began_monotonic,
                                                       const Json& began_at) {
    Lock lock(mutex_);
    slots_.clear();
    live_ = 0;
    by_time_.clear();
    feed_progress_.clear();
    session_id_ = normalized_text(session_id);
    next_sequence_ = 0;
    next_feed_progress_sequence_ = 0;
    epoch_counter_ = 0;
    epochs_.clear();
    tracker_.reset();
    return begin_epoch_locked(std::nullopt, began_monotonic, began_at, "session_start");
}

ObservationEpoch& SessionMarketObservationStream::begin_epoch_locked(
    const std::optional<std::string>& asset_label, const Json& began_monotonic, const Json& began_at,
    const Json& reason) {
    ++epoch_counter_;
    ObservationEpoch epoch;
    epoch.epoch = epoch_counter_;
    epoch.session_id = session_id_;
    if (asset_label) {
        epoch.asset = canonical_asset_identity_of_text(*asset_label);
        epoch.asset_label = asset_label;
    }
    epoch.began_monotonic = finite_number(began_monotonic);
    epoch.began_at = value_as_text(began_at);
    epoch.reason = value_as_text(reason);
    epochs_.push_back(std::move(epoch));
    while (static_cast<std::int64_t>(epochs_.size()) > max_epochs) epochs_.pop_front();
    return epochs_.back();
}

ObservationEpoch SessionMarketObservationStream::begin_epoch(const Json& asset, const Json& began_monotonic,
                                                             const Json& began_at, const Json& reason) {
    Lock lock(mutex_);
    return begin_epoch_locked(normalized_text(asset), began_monotonic, began_at, reason);
}

void SessionMarketObservationStream::fill_epoch_asset(ObservationEpoch& epoch,
                                                      const std::optional<std::string>& label,
                                                      const std::optional<std::string>& asset) {
    epoch.asset = asset;
    epoch.asset_label = label;
}

ObservationEpoch SessionMarketObservationStream::ensure_current_asset(const Json& asset,
                                                                      const Json& began_monotonic,
                                                                      const Json& began_at,
                                                                      const Json& reason) {
    auto label = normalized_text(asset);
    auto identity = label ? canonical_asset_identity_of_text(*label) : std::nullopt;
    Lock lock(mutex_);
    ObservationEpoch& current = epochs_.back();
    if (!identity || current.asset == identity)
        return current;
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

const QuoteFeedProgressRecord& SessionMarketObservationStream::classify_locked(
    const ObservationEpoch& epoch, double price, const Json& marker, std::optional<double> timestamp,
    const std::optional<std::string>& chart_symbol, std::optional<std::string> provenance) {
    if (std::get<2>(scope_) != epoch.epoch || std::get<1>(scope_) != epoch.asset ||
        std::get<0>(scope_) != session_id_) {
        scope_ = {session_id_, epoch.asset, epoch.epoch};
    }
    QuoteFeedProgress progress = tracker_.observe(scope_, price, marker);
    if (feed_progress_.size() >= max_feed_progress_)
        feed_progress_.pop_front();
    QuoteFeedProgressRecord& row = feed_progress_.emplace_back();
    row.sequence = next_feed_progress_sequence_++;
    row.session_id = session_id_;
    row.epoch = epoch.epoch;
    row.monotonic_timestamp = timestamp;
    row.asset = epoch.asset;
    row.chart_symbol = chart_symbol;
    row.quote_update_identity = std::move(progress.quote_update_identity);
    row.previous_quote_update_identity = std::move(progress.previous_quote_update_identity);
    row.classification = std::move(progress.classification);
    row.price_changed = progress.price_changed;
    row.baseline_reset = progress.baseline_reset;
    row.provenance = std::move(provenance);
    return row;
}

void SessionMarketObservationStream::pop_front_locked() {
    Slot& front = slots_.front();
    if (front.live) {
        if (front.observation.monotonic_timestamp)
            by_time_.erase({*front.observation.monotonic_timestamp, front.observation.sequence});
        --live_;
    }
    slots_.pop_front();
}

void SessionMarketObservationStream::drop_dead_front_locked() {
    while (!slots_.empty() && !slots_.front().live) slots_.pop_front();
}

void SessionMarketObservationStream::compact_locked() {
    std::deque<Slot> kept;
    for (Slot& slot : slots_) {
        if (slot.live)
            kept.push_back(std::move(slot));
    }
    slots_.swap(kept);
    for (Slot& slot : slots_) {
        if (slot.observation.monotonic_timestamp)
            by_time_[{*slot.observation.monotonic_timestamp, slot.observation.sequence}] = &slot;
    }
}

void SessionMarketObservationStream::append_locked(MarketObservation observation) {
    Slot& slot = slots_.emplace_back(Slot{std::move(observation), true});
    ++live_;
    if (slot.observation.monotonic_timestamp)
        by_time_.emplace_hint(by_time_.end(),
                              std::make_pair(*slot.observation.monotonic_timestamp, slot.observation.sequence),
                              &slot);
    while (static_cast<std::int64_t>(live_) > max_observations) {
        drop_dead_front_locked();
        pop_front_locked();
    }
    // Retention is anchored on the newest timestamp held; untimed observations leave only by count.
    if (retention_seconds && !by_time_.empty()) {
        const double cutoff = by_time_.rbegin()->first.first - *retention_seconds;
        while (!by_time_.empty() && by_time_.begin()->first.first < cutoff) {
            Slot* old = by_time_.begin()->second;
            by_time_.erase(by_time_.begin());
            old->live = false;
            old->observation = MarketObservation{};  // free its texts now; the slot goes later
            --live_;
        }
    }
    drop_dead_front_locked();
    if (slots_.size() - live_ > live_ + 64)
        compact_locked();
}

std::optional<MarketObservation> SessionMarketObservationStream::record(const Json& sample,
                                                                        const ObservationContext& context) {
    if (!sample.is_null() && !sample.is_object())
        return std::nullopt;
    const SampleView view(sample, context);
    const auto price = finite_number(view.get("price"));
    if (!price)
        return std::nullopt;

    // Everything that depends on the sample alone is read before the lock is taken.
    MarketObservation o;
    o.price = *price;
    o.price_source = normalized_text(view.get("price_source"));
    const bool chart_quote = o.price_source && *o.price_source == "chart_quote";
    if (chart_quote) {
        const Json& usable = view.get("usable");
        if (usable.is_boolean() && !usable.get<bool>())
            return std::nullopt;
    }
    o.chart_symbol = chart_symbol_text(view);
    o.chart_symbol_canonical =
        o.chart_symbol ? canonical_asset_identity_of_text(*o.chart_symbol) : std::nullopt;
    const auto expected_label = normalized_text(view.get("asset"));
    if (chart_quote) {
        // The chart identity is the canonical form of the chart symbol text.
        if (!o.chart_symbol_canonical)
            return std::nullopt;
        o.asset_label = o.chart_symbol;
        o.asset = o.chart_symbol_canonical;
    } else {
        o.asset_label = normalized_text(view.first({"asset", "chart_symbol", "chartSymbol", "symbol"}));
        o.asset = o.asset_label ? canonical_asset_identity_of_text(*o.asset_label) : std::nullopt;
    }
    const Json& timestamp_value = view.first({"monotonic_timestamp", "local_time"});
    const Json& observed_at_value = view.first({"observed_at", "recorded_at"});
    o.monotonic_timestamp = finite_number(timestamp_value);
    o.observed_at = normalized_text(observed_at_value);
    o.market_meter = finite_number(view.first({"market_meter", "marketMeter"}));
    o.broker_time = normalized_text(view.first({"broker_time", "brokerTime"}));
    o.broker_timezone = normalized_text(view.first({"broker_timezone", "broker_zone", "brokerZone"}));
    o.trade_id = normalized_text(view.get("trade_id"));
    o.phase = observation_phase_from(view.get("phase"));
    o.freshness = normalized_text(view.get("freshness"));
    o.provenance = normalized_text(view.get("provenance"));
    o.active_tab_id = normalized_text(view.first({"active_tab_id", "activeTabId"}));
    o.captured_at = view.first({"captured_at", "capturedAt"});

    Lock lock(mutex_);
    ObservationEpoch* reference = &epochs_.back();
    if (chart_quote) {
        // Eligible only for the expected asset (the context's, else the current epoch's).
        const auto expected =
            expected_label ? canonical_asset_identity_of_text(*expected_label) : reference->asset;
        if (expected && *expected != *o.asset)
            return std::nullopt;
        if (reference->asset && o.asset != reference->asset)
            return std::nullopt;
    }
    if (!reference->asset && o.asset) {
        fill_epoch_asset(*reference, o.asset_label, o.asset);
    } else if (o.asset && o.asset != reference->asset) {
        reference = &begin_epoch_locked(o.asset_label, timestamp_value, observed_at_value, "asset_change");
    }

    o.sequence = next_sequence_;
    o.session_id = session_id_;
    o.epoch = reference->epoch;
    if (chart_quote) {
        const Json& marker = view.get("quote_update_identity");
        const QuoteFeedProgressRecord& row = classify_locked(*reference, *price, marker, o.monotonic_timestamp,
                                                             o.chart_symbol, std::string("market_observation"));
        o.quote_update_identity = marker;
        o.previous_quote_update_identity = row.previous_quote_update_identity;
        o.feed_progress_classification = row.classification;
        o.feed_progress_price_changed = row.price_changed;
        o.feed_progress_baseline_reset = row.baseline_reset;
    }
    ++next_sequence_;
    MarketObservation copy = o;
    append_locked(std::move(o));
    return copy;
}

std::optional<Json> SessionMarketObservationStream::record_quote_feed_progress(const Json& sample,
                                                                               const Json& provenance) {
    if (!sample.is_null() && !sample.is_object())
        return std::nullopt;
    const ObservationContext no_context;
    const SampleView view(sample, no_context);
    const auto price = finite_number(view.get("price"));
    if (!price)
        return std::nullopt;

    Lock lock(mutex_);
    const ObservationEpoch& current = epochs_.back();
    const auto source = normalized_text(view.get("price_source"));
    if (!source || *source != "chart_quote")
        return std::nullopt;
    const Json& usable = view.get("usable");
    if (usable.is_boolean() && !usable.get<bool>())
        return std::nullopt;
    if (!current.asset)
        return std::nullopt;
    if (!chart_quote_is_asset_eligible(sample, Json(*current.asset)))
        return std::nullopt;
    if (chart_quote_asset_identity(sample) != current.asset)
        return std::nullopt;

    return quote_feed_progress_record_as_dict(
        classify_locked(current, *price, view.get("quote_update_identity"),
                        finite_number(view.first({"monotonic_timestamp", "local_time"})),
                        chart_symbol_text(view), normalized_text(provenance)));
}

QuoteFeedProgressDiagnostics SessionMarketObservationStream::quote_feed_progress_diagnostics() const {
    Lock lock(mutex_);
    QuoteFeedProgressDiagnostics d;
    d.classification_counts = tracker_.counts();
    d.session_id = session_id_;
    d.asset = epochs_.back().asset;
    d.observation_epoch = epochs_.back().epoch;
    d.retained_record_count = static_cast<std::int64_t>(feed_progress_.size());
    const std::size_t tail = std::min(feed_progress_.size(), FEED_PROGRESS_TAIL);
    d.recent_record_tail.assign(feed_progress_.end() - static_cast<std::ptrdiff_t>(tail),
                                feed_progress_.end());
    d.recent_record_tail_truncated = feed_progress_.size() > FEED_PROGRESS_TAIL;
    return d;
}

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
    for (const auto& row : feed_progress_) {
        if (row.session_id != session_id_ || row.epoch != current.epoch || row.asset != current.asset)
            continue;
        if (!row.monotonic_timestamp || *row.monotonic_timestamp < *start || *row.monotonic_timestamp > *end)
            continue;
        if (!is_positive_feed_progress(row.classification))
            continue;
        last = &row;
        ++count;
    }
    if (!last)
        return e;
    e.feed_progressed = true;
    e.feed_progress_record_sequence = last->sequence;
    e.monotonic_timestamp = last->monotonic_timestamp;
    e.feed_progress_classification = last->classification;
    e.quote_update_identity = last->quote_update_identity;
    e.previous_quote_update_identity = last->previous_quote_update_identity;
    e.provenance = last->provenance;
    e.positive_observation_count = count;
    return e;
}

std::optional<MarketObservation> SessionMarketObservationStream::latest(
    const ObservationFilters& filters) const {
    const CompiledFilters matches(filters);
    Lock lock(mutex_);
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
        if (it->live && matches(it->observation))
            return it->observation;
    }
    return std::nullopt;
}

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
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
        if (wanted && static_cast<std::int64_t>(out.size()) >= *wanted)
            break;
        if (it->live && matches(it->observation))
            out.push_back(it->observation);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<MarketObservation> SessionMarketObservationStream::within_time_window(
    const Json& start_monotonic, const Json& end_monotonic, const ObservationFilters& filters) const {
    auto start = finite_number(start_monotonic);
    auto end = finite_number(end_monotonic);
    if (!start || !end)
        return {};
    if (*end < *start)
        std::swap(start, end);
    const CompiledFilters matches(filters);
    std::vector<const MarketObservation*> found;
    std::vector<MarketObservation> out;
    Lock lock(mutex_);
    auto first = by_time_.lower_bound({*start, std::numeric_limits<std::int64_t>::min()});
    auto last = by_time_.upper_bound({*end, std::numeric_limits<std::int64_t>::max()});
    for (auto it = first; it != last; ++it) {
        if (matches(it->second->observation))
            found.push_back(&it->second->observation);
    }
    // Recording order; already sorted when timestamps arrived in order.
    const auto by_sequence = [](const MarketObservation* a, const MarketObservation* b) {
        return a->sequence < b->sequence;
    };
    if (!std::is_sorted(found.begin(), found.end(), by_sequence))
        std::sort(found.begin(), found.end(), by_sequence);
    out.reserve(found.size());
    for (const MarketObservation* o : found) out.push_back(*o);
    return out;
}

std::optional<MarketObservation> SessionMarketObservationStream::latest_current(
    const Json& asset, const Json& freshness_seconds, const Json& now_monotonic) const {
    std::optional<double> limit;
    {
        Lock lock(mutex_);
        const ObservationEpoch& current = epochs_.back();
        const auto check = asset.is_null() ? current.asset : canonical_asset_identity(asset);
        if (!current.asset || check != current.asset)
            return std::nullopt;
        const MarketObservation* newest = nullptr;
        for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
            if (!it->live)
                continue;
            const MarketObservation& o = it->observation;
            if (o.epoch == current.epoch && o.asset == current.asset) {
                newest = &o;
                break;
            }
            if (o.epoch < current.epoch)
                break;  // older epochs are never a fallback
        }
        if (!newest)
            return std::nullopt;
        limit = freshness_seconds.is_null() ? current_freshness_seconds : non_negative(freshness_seconds);
        if (!limit || !newest->monotonic_timestamp)
            return std::nullopt;
        const auto now =
            now_monotonic.is_null() ? std::optional<double>(clock_()) : finite_number(now_monotonic);
        if (!now || !std::isfinite(*now) || *now < *newest->monotonic_timestamp)
            return std::nullopt;
        if (*now - *newest->monotonic_timestamp > *limit)
            return std::nullopt;
        return *newest;
    }
}

std::vector<MarketObservation> SessionMarketObservationStream::observations() const {
    Lock lock(mutex_);
    std::vector<MarketObservation> out;
    out.reserve(live_);
    for (const Slot& slot : slots_) {
        if (slot.live)
            out.push_back(slot.observation);
    }
    return out;
}

}  // namespace varnix
