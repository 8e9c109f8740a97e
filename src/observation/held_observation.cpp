/*
 * Packs market observations into a compact form and unpacks them again. Texts that many
 * observations share are kept once in a HeldTexts table and referred to by a counted number, while
 * five less regular fields go into one byte block owned by the observation. Constructing a
 * HeldObservation acquires its texts, unpack reads them back, and release gives them up. All three
 * must be given the same table, and an observation must be released through it for its texts to be
 * let go.
 */
#include "observation/held_observation.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace varnix {

// Texts are matched by content, not by pointer. An id is the entry's index plus one, which leaves
// 0 for an absent text: the first text gets id 1, and acquiring equal content again returns 1 and
// raises its count to 2.
std::uint32_t HeldTexts::acquire(const SharedText& text) {
    if (!text)
        return 0;
    if (auto it = ids_.find(std::string_view(*text)); it != ids_.end()) {
        ++entries_[it->second - 1].uses;
        return it->second;
    }
    std::uint32_t id;
    if (!free_.empty()) {
        // Reusing freed ids keeps the table no larger than the highest number of distinct texts
        // held at one time.
        id = free_.back();
        free_.pop_back();
    } else {
        // Stops before the size plus one could exceed 32 bits and wrap round to 0, the id of an
        // absent text.
        if (entries_.size() >= UINT32_MAX - 1)
            throw std::length_error("too many distinct observation texts");
        entries_.emplace_back();
        id = static_cast<std::uint32_t>(entries_.size());
    }
    Entry& entry = entries_[id - 1];
    entry.text = text;
    entry.uses = 1;
    ids_.emplace(std::string_view(*entry.text), id);
    return id;
}

// Each nonzero id must be released once per acquire and no more. At the last release the entry is
// emptied and its id offered for reuse, so an id kept beyond that may name another text.
void HeldTexts::release(std::uint32_t id) {
    if (id == 0)
        return;
    Entry& entry = entries_[id - 1];
    if (--entry.uses > 0)
        return;
    // Erased first, because the lookup needs the string that the next statement lets go.
    ids_.erase(std::string_view(*entry.text));
    entry.text = SharedText();
    free_.push_back(id);
}

const SharedText& HeldTexts::text(std::uint32_t id) const {
    static const SharedText absent;
    return id == 0 ? absent : entries_[id - 1].text;
}

// Invalidates every id given out: numbering starts again at 1, so observations packed earlier must
// not be unpacked or released with this table afterwards.
void HeldTexts::clear() {
    ids_.clear();
    entries_.clear();
    free_.clear();
}

namespace {

// The own block: five values in a row, each a tag and its payload.
enum Tag : char { kNull, kText, kSigned, kUnsigned, kFloat, kTrue, kFalse, kOther };

// One byte of tag, four of length, then the text: "ab" takes 7 bytes.
std::size_t text_size(std::string_view text) { return 1 + sizeof(std::uint32_t) + text.size(); }

// Must match put byte for byte, since the block is allocated from these sizes and put checks no
// bounds.
std::size_t encoded_size(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
        return 1;
    case Json::value_t::string:
        return text_size(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return 1 + 8;
    default:
        // Arrays and objects are kept as their JSON text.
        return text_size(value.dump());
    }
}

std::size_t encoded_size(const std::optional<std::string>& text) { return text ? text_size(*text) : 1; }

char* put_text(char* at, Tag tag, std::string_view text) {
    *at++ = tag;
    const auto size = static_cast<std::uint32_t>(text.size());
    // Copied bytewise because a position in the block need not be aligned for the type; reading
    // does the same.
    std::memcpy(at, &size, sizeof size);
    at += sizeof size;
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

template <typename T>
char* put_number(char* at, Tag tag, T number) {
    *at++ = tag;
    std::memcpy(at, &number, sizeof number);
    return at + sizeof number;
}

// Writes one value and returns the position after it, so calls can be chained.
char* put(char* at, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        *at = kNull;
        return at + 1;
    case Json::value_t::boolean:
        *at = value.get<bool>() ? kTrue : kFalse;
        return at + 1;
    case Json::value_t::string:
        return put_text(at, kText, value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
        return put_number(at, kSigned, value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return put_number(at, kUnsigned, value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return put_number(at, kFloat, value.get<double>());
    default:
        return put_text(at, kOther, value.dump());
    }
}

char* put(char* at, const std::optional<std::string>& text) {
    if (!text) {
        *at = kNull;
        return at + 1;
    }
    return put_text(at, kText, *text);
}

// Reads the block back in the order it was written. It knows no end, so it must be asked for the
// same values in the same sequence.
class Reader {
  public:
    explicit Reader(const char* at) : at_(at) {}
    Json json() {
        const Tag tag = static_cast<Tag>(*at_++);
        switch (tag) {
        case kNull:
            return nullptr;
        case kTrue:
            return true;
        case kFalse:
            return false;
        case kText:
            return Json(std::string(text()));
        case kSigned:
            return Json(number<std::int64_t>());
        case kUnsigned:
            return Json(number<std::uint64_t>());
        case kFloat:
            return Json(number<double>());
        case kOther: {
            // Parsing does not throw here; text that cannot be parsed gives null.
            Json parsed = Json::parse(text(), nullptr, false);
            return parsed.is_discarded() ? Json(nullptr) : parsed;
        }
        }
        return nullptr;
    }
    std::optional<std::string> optional_text() {
        if (static_cast<Tag>(*at_++) == kNull)
            return std::nullopt;
        return std::string(text());
    }

  private:
    // The view points into the block, so callers copy or parse it at once.
    std::string_view text() {
        std::uint32_t size;
        std::memcpy(&size, at_, sizeof size);
        at_ += sizeof size;
        const std::string_view out(at_, size);
        at_ += size;
        return out;
    }
    template <typename T>
    T number() {
        T out;
        std::memcpy(&out, at_, sizeof out);
        at_ += sizeof out;
        return out;
    }
    const char* at_;
};

// The constructor and unpack both use the position in this list as the index into texts_, so the
// order must be the same for both. The assertion below checks the count, not the order.
SharedText MarketObservation::*const kTextFields[] = {
    &MarketObservation::session_id,       &MarketObservation::asset,
    &MarketObservation::asset_label,      &MarketObservation::price_source,
    &MarketObservation::broker_timezone,  &MarketObservation::chart_symbol,
    &MarketObservation::chart_symbol_canonical, &MarketObservation::trade_id,
    &MarketObservation::freshness,        &MarketObservation::provenance,
    &MarketObservation::active_tab_id,    &MarketObservation::feed_progress_classification,
};
static_assert(std::size(kTextFields) == static_cast<std::size_t>(HeldText::count));

}  // namespace

HeldObservation::HeldObservation(const MarketObservation& o, HeldTexts& texts)
    : sequence_(o.sequence), epoch_(o.epoch), price_(o.price), flags_(kLive) {
    if (o.monotonic_timestamp) {
        timestamp_ = *o.monotonic_timestamp;
        flags_ |= kTimestamp;
    }
    if (o.market_meter) {
        meter_ = *o.market_meter;
        flags_ |= kMeter;
    }
    if (o.feed_progress_price_changed) {
        // Two bits hold three states: unknown, known and unchanged, known and changed.
        flags_ |= kPriceChangedKnown;
        if (*o.feed_progress_price_changed)
            flags_ |= kPriceChanged;
    }
    if (o.feed_progress_baseline_reset)
        flags_ |= kBaselineReset;
    if (o.phase)
        phase_ = static_cast<std::uint8_t>(static_cast<int>(*o.phase) + 1);
    for (std::size_t i = 0; i < texts_.size(); ++i) texts_[i] = texts.acquire(o.*kTextFields[i]);
    // With all five fields empty no block is allocated, and unpack leaves them at their defaults.
    if (o.observed_at || o.broker_time || !o.captured_at.is_null() || !o.quote_update_identity.is_null() ||
        !o.previous_quote_update_identity.is_null()) {
        const std::size_t size = encoded_size(o.observed_at) + encoded_size(o.broker_time) +
                                 encoded_size(o.captured_at) + encoded_size(o.quote_update_identity) +
                                 encoded_size(o.previous_quote_update_identity);
        // The bytes can start uninitialised because the five put calls fill exactly this size.
        own_ = std::make_unique_for_overwrite<char[]>(size);
        char* at = own_.get();
        at = put(at, o.observed_at);
        at = put(at, o.broker_time);
        at = put(at, o.captured_at);
        at = put(at, o.quote_update_identity);
        put(at, o.previous_quote_update_identity);
    }
}

void HeldObservation::release(HeldTexts& texts) {
    for (std::uint32_t& id : texts_) {
        texts.release(id);
        // Zeroed ids make a second release harmless to the table, which ignores 0.
        id = 0;
    }
    own_.reset();
    flags_ = 0;
}

MarketObservation HeldObservation::unpack(const HeldTexts& texts) const {
    MarketObservation o;
    o.sequence = sequence_;
    o.epoch = epoch_;
    o.price = price_;
    o.monotonic_timestamp = monotonic_timestamp();
    o.market_meter = market_meter();
    o.phase = phase();
    if (flags_ & kPriceChangedKnown)
        o.feed_progress_price_changed = (flags_ & kPriceChanged) != 0;
    o.feed_progress_baseline_reset = (flags_ & kBaselineReset) != 0;
    for (std::size_t i = 0; i < texts_.size(); ++i) o.*kTextFields[i] = texts.text(texts_[i]);
    if (own_) {
        // These five reads must keep the order of the constructor's put calls.
        Reader read(own_.get());
        o.observed_at = read.optional_text();
        o.broker_time = read.optional_text();
        o.captured_at = read.json();
        o.quote_update_identity = read.json();
        o.previous_quote_update_identity = read.json();
    }
    return o;
}

}  // namespace varnix
