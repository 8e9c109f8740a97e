// A market observation as the stream holds it, packed for a timeline of tens of thousands.
//
// A MarketObservation is about 400 bytes with four texts of its own on the heap; a long session
// holds the stream's cap of them. Held, its repeated texts (session, asset, source, trade id, ...)
// are 4-byte ids into the stream's HeldTexts table, and the texts each sample has of its own
// (observed_at, broker_time, captured_at, the quote identities) share one block. Unpacking gives
// back an equal observation, JSON number kinds included.
//
// Not thread-safe: the stream serialises calls under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "observation/observation_records.hpp"
#include "observation/shared_text.hpp"

namespace varnix {

// Distinct texts of the held observations, each with the number of fields using it; a text goes
// when its last user does, so the table is bounded by what the stream holds.
class HeldTexts {
  public:
    // 0 for an absent text.
    std::uint32_t acquire(const SharedText& text);
    void release(std::uint32_t id);
    const SharedText& text(std::uint32_t id) const;
    void clear();
    std::size_t size() const { return ids_.size(); }

  private:
    struct Entry {
        SharedText text;
        std::uint32_t uses = 0;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::vector<Entry> entries_;  // id - 1 -> entry
    std::vector<std::uint32_t> free_;
    // Keys view the entries' own strings, which never move.
    std::unordered_map<std::string_view, std::uint32_t, Hash, std::equal_to<>> ids_;
};

enum class HeldText : std::uint8_t {
    session_id,
    asset,
    asset_label,
    price_source,
    broker_timezone,
    chart_symbol,
    chart_symbol_canonical,
    trade_id,
    freshness,
    provenance,
    active_tab_id,
    feed_progress_classification,
    count
};

class HeldObservation {
  public:
    HeldObservation() = default;
    HeldObservation(const MarketObservation& observation, HeldTexts& texts);
    HeldObservation(HeldObservation&&) noexcept = default;
    HeldObservation& operator=(HeldObservation&&) noexcept = default;

    bool live() const { return (flags_ & kLive) != 0; }
    // Gives the texts back to the table and empties the slot.
    void release(HeldTexts& texts);
    MarketObservation unpack(const HeldTexts& texts) const;

    std::int64_t sequence() const { return sequence_; }
    std::int64_t epoch() const { return epoch_; }
    double price() const { return price_; }
    std::optional<double> monotonic_timestamp() const {
        return flags_ & kTimestamp ? std::optional<double>(timestamp_) : std::nullopt;
    }
    // The timestamp of a timed observation, unchecked (the stream's time index holds only those).
    double timed_at() const { return timestamp_; }
    std::optional<double> market_meter() const {
        return flags_ & kMeter ? std::optional<double>(meter_) : std::nullopt;
    }
    std::optional<ObservationPhase> phase() const {
        return phase_ ? std::optional<ObservationPhase>(static_cast<ObservationPhase>(phase_ - 1)) : std::nullopt;
    }
    std::uint32_t text_id(HeldText field) const { return texts_[static_cast<std::size_t>(field)]; }
    const SharedText& text(HeldText field, const HeldTexts& texts) const { return texts.text(text_id(field)); }

  private:
    static constexpr std::uint8_t kLive = 1, kTimestamp = 2, kMeter = 4, kPriceChangedKnown = 8,
                                  kPriceChanged = 16, kBaselineReset = 32;
    std::int64_t sequence_ = 0;
    std::int64_t epoch_ = 1;
    double timestamp_ = 0.0;
    double price_ = 0.0;
    double meter_ = 0.0;
    std::unique_ptr<char[]> own_;  // null when the sample has none of its own texts
    std::array<std::uint32_t, static_cast<std::size_t>(HeldText::count)> texts_{};
    std::uint8_t phase_ = 0;  // 0 none, else the phase + 1
    std::uint8_t flags_ = 0;
};

}  // namespace varnix
