/*
 * Decides whether an expanded card of the Closed tab is the record of one given order, and which
 * outcome it shows. Input records are read in one pass into slots of borrowed values; the card's
 * leading values are hashed into a fingerprint, and its times become epochs, directly or through a
 * relationship record tying the page clock to local time. Such a relationship is built here and
 * later read back from the card record. The matcher gathers matches and contradictions in a fixed
 * order, where later steps may withdraw earlier findings, and one remaining contradiction refuses
 * the card. The verdict keeps pointers into its inputs, so they must outlive it.
 */
#include "trading/session/closed_card_matching.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/record_fields.hpp"
#include "foundation/text_chars.hpp"
#include "foundation/values.hpp"
#include "trading/session/integrity_values.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// `text` equal to the lower-case `word` when its ASCII capitals are read as small letters.
bool same_letters(std::string_view text, std::string_view word) {
    // Equal lengths let the loop index `word` with positions of `text`. Letters are folded in
    // `text` alone, so a capital in `word` could not match; callers pass lower-case words.
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i])
            return false;
    }
    return true;
}

// The text a value holds, or none: a pointer check in place, where get_ref is a call that checks
// the type again and may throw.
const std::string* text_of(const Json& value) { return value.get_ptr<const std::string*>(); }

// Null and a text of nothing but trimmed characters count as blank. A number or boolean does not,
// zero and false included, because text_of gives no pointer for them.
bool blank(const Json& value) {
    const std::string* text = text_of(value);
    return value.is_null() || (text != nullptr && trimmed_view(*text).empty());
}

// `text` is exactly the literal `word`; its size is known here, so a size check comes first.
template <std::size_t N>
bool text_is(std::string_view text, const char (&word)[N]) {
    // N counts the literal's closing zero byte: "closed" has N = 7, and six bytes are compared.
    // The size check must stay first, since it keeps memcmp inside `text`.
    return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

double wrap_day_offset(double offset) {
    // Brings a difference of two clock times to the shorter way round midnight. A page clock at 30
    // seconds against a local clock at 86390 gives -86360, which becomes 40. One day is added or
    // taken off at most once, and exactly half a day either way is left as it is.
    if (offset > 43200)
        offset -= 86400;
    if (offset < -43200)
        offset += 86400;
    return offset;
}

// Two texts of `size` bytes are the same, compared in place: keys are short, and a library call
// per compared key would cost more than the comparison.
bool same_bytes(const char* a, const char* b, std::size_t size) {
    // Below eight bytes a whole word load would read past the end of the text, so these go byte by
    // byte.
    if (size < 8) {
        for (std::size_t i = 0; i < size; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    // The copy through memcpy makes the load valid at an address of any alignment, which a cast to
    // a 64-bit pointer would not.
    auto word = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    for (std::size_t i = 0; i + 8 <= size; i += 8)
        if (word(a + i) != word(b + i))
            return false;
    // The last eight bytes are compared as one word that may overlap the words before it. For size
    // 11 the loop covers bytes 0 to 7 and this covers 3 to 10, so no tail loop is needed; it
    // relies on the size being at least eight.
    return word(a + size - 8) == word(b + size - 8);
}

// Wanted keys with, for each key length, which of them have it; made at compile time.
template <std::size_t N>
struct KeySet {
    // Each key owns one bit of a 32-bit mask, so a set cannot hold more than 32 keys.
    static_assert(N <= 32);
    // Lengths index the table directly, so a wanted key must be shorter than this. For a constexpr
    // set a longer one fails to compile, and Slots skips record keys of this length or more before
    // they reach the table.
    static constexpr std::size_t LONGEST = 64;
    std::array<std::string_view, N> keys;
    // Bit i of an entry stands for keys[i]. In EXPECTATION_KEYS, "asset" (index 0) and "stake"
    // (index 2) both have five letters, so entry 5 is binary 101.
    std::array<std::uint32_t, LONGEST> by_length{};
    constexpr explicit KeySet(const std::array<std::string_view, N>& wanted) : keys(wanted) {
        for (std::size_t i = 0; i < N; ++i)
            by_length[keys[i].size()] |= std::uint32_t{1} << i;
    }
};

// The values of a record's keys, read in one pass over the record. A record key is compared only
// with the wanted keys of its length.
template <std::size_t N>
struct Slots {
    // These point into the record that was read, or at the shared null value. The record must
    // outlive the slots and must not be changed while they are in use.
    std::array<const Json*, N> values;
    Slots(const Json& record, const KeySet<N>& wanted) {
        values.fill(nullptr);
        // A value that is not an object is read as a record with no keys, so callers can pass null
        // without a check and get null for each slot.
        if (record.is_object()) {
            std::size_t found = 0;
            for (const auto& [key, value] : record.get_ref<const Json::object_t&>()) {
                if (key.size() >= KeySet<N>::LONGEST)
                    continue;
                // Each turn takes the lowest set bit as a key index, and candidates & (candidates
                // - 1) clears that bit: binary 101 tries key 0, then 100 tries key 2, then the
                // loop ends. A length that no wanted key has gives 0 and costs no comparison.
                for (std::uint32_t candidates = wanted.by_length[key.size()]; candidates != 0;
                     candidates &= candidates - 1) {
                    const auto i = static_cast<std::size_t>(std::countr_zero(candidates));
                    // A slot already filled is not overwritten, so the first of two equal keys
                    // would win and `found` counts each wanted key once. The sizes are known to be
                    // equal here, as same_bytes requires.
                    if (!values[i] && same_bytes(key.data(), wanted.keys[i].data(), key.size())) {
                        values[i] = &value;
                        ++found;
                        break;
                    }
                }
                if (found == N)
                    break;  // the keys after the last wanted one are not looked at
            }
        }
        // Filling the gaps with the shared null lets operator[] dereference without a check. A
        // missing key and a key holding null therefore look the same to the code below.
        for (const Json*& value : values)
            if (!value)
                value = &null_record_value();
    }
    const Json& operator[](std::size_t i) const { return *values[i]; }
};

// One card time as related to absolute time.
struct CardInstant {
    // Absent when the card's time was blank, unreadable or could not be related to absolute time.
    // `matched` is set only together with an instant.
    std::optional<double> instant;
    bool second_precision = false;
    bool matched = false;
};

// What a usable relationship gives a card time: the local epoch of page clock 00:00:00 that day.
struct ClockAnchor {
    bool usable = false;
    // Meaningful only when `usable` is true; the zero is not a real anchor.
    double day_start_epoch = 0.0;
};

// The relationship keys a card time is related through, read in one pass.
enum RelationshipKey : std::size_t { R_USABLE, R_EPOCH, R_PAGE_TIME, R_COUNT };
// The names must stand in the order of RelationshipKey, because a slot is looked up by the
// enumerator's number. The same holds for the other key sets below.
constexpr KeySet<R_COUNT> RELATIONSHIP_KEYS(std::array<std::string_view, R_COUNT>{
    "usable", "local_observed_epoch", "broker_page_time"});
using RelationshipSlots = Slots<R_COUNT>;

// The page clock of a relationship that says it is usable, whose page time reads and whose epoch
// is a number; the provenance is not looked at.
std::optional<PageClock> usable_relationship_clock(const RelationshipSlots& relationship) {
    // The flag must be a real boolean true; a number 1 or the text "true" does not count. The type
    // is tested before get<bool>, which throws on another type.
    const Json& usable = relationship[R_USABLE];
    if (!usable.is_boolean() || !usable.get<bool>() || !relationship[R_EPOCH].is_number())
        return std::nullopt;
    return parse_page_clock(relationship[R_PAGE_TIME]);
}

// For callers that hold the record itself and need no other value from it. clock_anchor builds the
// slots on its own because it also reads the epoch from them.
std::optional<PageClock> usable_relationship_clock(const Json& relationship) {
    if (!relationship.is_object())
        return std::nullopt;
    return usable_relationship_clock(RelationshipSlots(relationship, RELATIONSHIP_KEYS));
}

// Moves the observation back to the page's midnight, so that any page clock time can be added to
// it. An observation at epoch 100000 with page time 01:00:00 gives 100000 - 3600 = 96400, and a
// card time of 02:00:00 then lies at 96400 + 7200 = 103600.
ClockAnchor clock_anchor(const Json& relationship) {
    ClockAnchor anchor;
    if (!relationship.is_object())
        return anchor;
    const RelationshipSlots values(relationship, RELATIONSHIP_KEYS);
    const auto clock = usable_relationship_clock(values);
    if (!clock)
        return anchor;
    anchor.usable = true;
    anchor.day_start_epoch = values[R_EPOCH].get<double>() - clock->seconds_of_day;
    return anchor;
}

// Card clock candidates: a clock-of-day text through the relationship (the day before, the same
// day, the day after), or a display time as one candidate.
struct Candidates {
    std::array<double, 3> instants{};
    std::size_t count = 0;
    const double* begin() const { return instants.data(); }
    const double* end() const { return instants.data() + count; }
    bool empty() const { return count == 0; }
};

// `clock` is parse_page_clock of `card_time`, read once by the caller.
Candidates card_clock_candidates(const Json& card_time, const std::optional<PageClock>& clock,
                                 const ClockAnchor& anchor, bool& second_precision) {
    Candidates candidates;
    if (clock) {
        // A bare clock time says nothing about the day, so without an anchor there is no
        // candidate. The matcher reports that as unavailable timing, not as a mismatch.
        if (!anchor.usable)
            return candidates;
        const double base = anchor.day_start_epoch + clock->seconds_of_day;
        // A card time may lie on the other side of midnight from the observation, so the
        // neighbouring days are offered too. They are kept in ascending order, which is what makes
        // a tie in card_clock_match go to the earlier one.
        candidates.instants = {base - 86400.0, base, base + 86400.0};
        candidates.count = 3;
        second_precision = clock->second_precision;
        return candidates;
    }
    // Reached when the text is not a clock of day. A display time carries its own date, so it
    // needs no anchor; it is treated as precise to the second.
    if (const auto epoch = display_epoch(card_time)) {
        candidates.instants[0] = *epoch;
        candidates.count = 1;
        second_precision = true;
    }
    return candidates;
}

// Card clock match: the candidate nearest the expected instant (ties to the earlier candidate); a
// minute-precision time matches when the instant lies in its minute, a second-precision time when
// it is at or up to `forward_delay` after the instant.
CardInstant card_clock_match(const Json& card_time, const std::optional<PageClock>& clock, double expected,
                             double forward_delay, const ClockAnchor& anchor) {
    CardInstant result;
    const Candidates candidates = card_clock_candidates(card_time, clock, anchor, result.second_precision);
    // Past this point there is at least one candidate, so nearest(false) has a result and the
    // dereference in the second-precision branch is valid.
    if (candidates.empty())
        return result;
    auto nearest = [&](bool minute_only) -> std::optional<double> {
        std::optional<double> best;
        for (double candidate : candidates) {
            // A minute-precision candidate marks the start of its minute. A candidate of 12000
            // covers expected instants from 12000 up to but not including 12060.
            if (minute_only && !(candidate <= expected && expected - candidate < 60.0))
                continue;
            // The strict comparison keeps the first of two equally near candidates.
            if (!best || std::fabs(candidate - expected) < std::fabs(*best - expected))
                best = candidate;
        }
        return best;
    };
    // A minute that contains the expected instant is preferred to a merely nearer one. If none
    // contains it, the nearest is still returned unmatched, so that the caller can tell a wrong
    // time from an unreadable one and the verdict can show the difference.
    if (!result.second_precision) {
        if (const auto inside = nearest(true)) {
            result.instant = inside;
            result.matched = true;
        } else {
            result.instant = nearest(false);
        }
        return result;
    }
    result.instant = nearest(false);
    // The window opens at the expected instant itself: with a delay of 5, an instant of 100
    // accepts 100 to 105 and refuses 99. Times a little early are settled later in the matcher,
    // where more evidence is known.
    result.matched = *result.instant >= expected && *result.instant - expected <= forward_delay;
    return result;
}

// Both instants must be set. Each time without seconds can be off by up to a minute, so it adds 60
// seconds of allowance: cards showing 10:00 and 10:05 give a span of 300 with 120 allowed, which
// fits expected durations from 180 to 420. With seconds on both sides the fixed tolerance applies.
bool duration_consistent(const CardInstant& open, const CardInstant& close, double expected_duration) {
    const double span = *close.instant - *open.instant;
    if (open.second_precision && close.second_precision)
        return std::fabs(span - expected_duration) <= CLOSED_CARD_SECOND_PRECISION_TOLERANCE_SECONDS;
    const double allowed = (open.second_precision ? 0.0 : 60.0) + (close.second_precision ? 0.0 : 60.0);
    return std::fabs(span - expected_duration) <= allowed;
}

// `early` and `late` are returned with the result so that the verdict can report the windows it
// was judged by. `issues` holds pointers to string literals and is empty when all three checks
// passed.
struct PageIdentityTiming {
    bool open_matched = false;
    bool close_matched = false;
    double early = 0.0;
    double late = 0.0;
    std::vector<const char*> issues;
};

// The windows scale with the order's duration, up to the audited cap. A duration of 60, if the cap
// is no lower, gives early 30 and late 60: the open may lie from 30 seconds before the submission
// to 60 after it, the close likewise around the expiry, and the span must be from 30 to 90.
PageIdentityTiming page_identity_timing(double submission, double expiry, double open, double close, double duration) {
    PageIdentityTiming timing;
    const double period = std::min(duration, CLOSED_CARD_AUDITED_PERIOD_SECONDS);
    const double early = period / 2.0;
    const double late = period;
    timing.early = early;
    timing.late = late;
    timing.open_matched = open >= submission - early && open <= submission + late;
    if (!timing.open_matched)
        timing.issues.emplace_back("open_time_mismatch");
    timing.close_matched = close >= expiry - early && close <= expiry + late;
    if (!timing.close_matched)
        timing.issues.emplace_back("closing_time_mismatch");
    // Both ends can lie inside their own windows while the span is still wrong, so it is checked
    // separately. A span of zero or less is reported as bad chronology, and the duration is then
    // not reported as a second issue.
    const double span = close - open;
    if (span <= 0)
        timing.issues.emplace_back("open_close_chronology_invalid");
    else if (span < duration - early || span > duration + early)
        timing.issues.emplace_back("open_close_timeframe_mismatch");
    return timing;
}

// The card keys the matcher reads; the first eleven, in this order, make its canonical text.
enum CardKey : std::size_t {
    // These numbers index CARD_KEY_NAMES, CANONICAL_PREFIXES and the card slots alike. Reordering
    // or inserting among the first eleven changes the canonical text and with it each fingerprint,
    // so a stored fingerprint would no longer match the same card.
    C_ORDER_ID, C_ASSET, C_DIRECTION, C_STAKE, C_PAYOUT_PERCENT, C_OPEN_TIME, C_CLOSING_TIME, C_TIMEFRAME,
    C_DISPLAYED_PAYOUT, C_DISPLAYED_PROFIT, C_DETAIL_TEXT, C_TAB, C_EXPANDED, C_FINGERPRINT, C_RELATIONSHIP, C_COUNT
};
constexpr std::array<std::string_view, C_COUNT> CARD_KEY_NAMES = {
    "order_id",    "asset",        "direction",        "stake",
    "payout_percent", "open_time", "closing_time",     "timeframe",
    "displayed_payout", "displayed_profit", "detail_text", "tab",
    "expanded",    "fingerprint",  "broker_local_clock_relationship"};
constexpr KeySet<C_COUNT> CARD_KEYS(CARD_KEY_NAMES);
constexpr std::size_t CANONICAL_KEY_COUNT = 11;

enum ExpectationKey : std::size_t {
    E_ASSET, E_DIRECTION, E_STAKE, E_ORDER_ID, E_PAYOUT, E_TIMEFRAME, E_EXPIRY, E_SUBMISSION, E_EXPECTED_EXPIRY, E_COUNT
};
constexpr KeySet<E_COUNT> EXPECTATION_KEYS(std::array<std::string_view, E_COUNT>{
    "asset",  "direction", "stake", "order_id", "payout_percentage", "timeframe", "expiry",
    "submission_recorded_at", "expected_expiry_recorded_at"});

// The previous attributed card's identity.
enum PreviousKey : std::size_t { P_CLOSED_CARD_FINGERPRINT, P_ORDER_ID, P_FINGERPRINT, P_COUNT };
constexpr KeySet<P_COUNT> PREVIOUS_KEYS(std::array<std::string_view, P_COUNT>{"closed_card_fingerprint", "order_id",
                                                                            "fingerprint"});

// Null adds nothing, so an absent value and an empty text give the same canonical text.
void append_value_text(std::string& text, const Json& value) {
    if (value.is_string())
        text += value.get_ref<const std::string&>();
    else if (!value.is_null())
        text += integrity_text(value);
}

// Each canonical key with the separator before it and its '='.
constexpr std::array<std::string_view, CANONICAL_KEY_COUNT> CANONICAL_PREFIXES = {
    "order_id=",       "|asset=",        "|direction=",        "|stake=",
    "|payout_percent=", "|open_time=",    "|closing_time=",     "|timeframe=",
    "|displayed_payout=", "|displayed_profit=", "|detail_text="};
// Checks at compile time that each prefix is the optional '|', the key's name and '='. It ties the
// hand-written prefixes to CARD_KEYS, so a key renamed or moved in one list alone stops the build.
constexpr bool prefixes_name_the_canonical_keys() {
    for (std::size_t i = 0; i < CANONICAL_KEY_COUNT; ++i) {
        const std::string_view prefix = CANONICAL_PREFIXES[i];
        const std::size_t lead = i == 0 ? 0 : 1;
        if (prefix.size() != lead + CARD_KEYS.keys[i].size() + 1 || (lead == 1 && prefix.front() != '|') ||
            prefix.substr(lead, CARD_KEYS.keys[i].size()) != CARD_KEYS.keys[i] || prefix.back() != '=')
            return false;
    }
    return true;
}
static_assert(prefixes_name_the_canonical_keys());

// `size` bytes copied to `out`. A card's texts are mostly short: up to sixteen bytes move as two
// overlapping word loads and stores in place of a library call. An empty text may have no storage
// and is not read.
void copy_text(char* out, const char* from, std::size_t size) {
    // For 11 bytes the head covers 0 to 7 and the tail 3 to 10. The shared bytes are written twice
    // with the same values, so nothing outside the eleven bytes is read or written.
    if (size > 16) {
        std::memcpy(out, from, size);
    } else if (size >= 8) {
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + size - 8, 8);
        std::memcpy(out, &head, 8);
        std::memcpy(out + size - 8, &tail, 8);
    } else if (size >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + size - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + size - 4, &tail, 4);
    } else {
        for (std::size_t i = 0; i < size; ++i)
            out[i] = from[i];
    }
}

// The canonical text written over `text`. A value holding a '|' would read as a separator, and
// two cards could write one text: then every value is written with a backslash before each
// backslash and each '|'.
// Such a text holds more bars than the ten separators, so it equals no text of a card without one,
// and a card without a '|' keeps the text (and fingerprint) it always had.
void write_canonical_text(std::string& text, const Slots<C_COUNT>& card) {
    // A card's values are texts or absent: their size is known before a byte is written, and each
    // part is copied once into its place.
    std::array<std::string_view, CANONICAL_KEY_COUNT> texts;
    std::size_t exact = 0;
    bool texts_only = true;
    // The loop stops at the first value that is neither text nor null, or that holds a '|'.
    // `exact` is then incomplete, which does no harm because it is used only when the whole loop
    // passed.
    for (std::size_t i = 0; i < CANONICAL_KEY_COUNT && texts_only; ++i) {
        if (const auto* value = card[i].get_ptr<const std::string*>())
            texts[i] = *value;
        else
            texts_only = card[i].is_null();
        texts_only = texts_only && texts[i].find('|') == std::string_view::npos;
        exact += CANONICAL_PREFIXES[i].size() + texts[i].size();
    }
    if (texts_only) {
        // The length is set before the bytes are written, because the copies go through a raw
        // pointer and cannot grow the string. The prefixes and texts copied below add up to
        // exactly this size.
        text.resize(exact);
        char* out = text.data();
        // Unrolled, so that each key's prefix is a copy of known size, done in place.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((std::memcpy(out, CANONICAL_PREFIXES[I].data(), CANONICAL_PREFIXES[I].size()),
              out += CANONICAL_PREFIXES[I].size(), copy_text(out, texts[I].data(), texts[I].size()),
              out += texts[I].size()),
             ...);
        }(std::make_index_sequence<CANONICAL_KEY_COUNT>{});
        return;
    }
    // The general path makes all value texts first, because a '|' in the last value changes how
    // the first one must be written.
    std::array<std::string, CANONICAL_KEY_COUNT> values;
    bool bar = false;
    std::size_t size = 0;
    for (std::size_t i = 0; i < CANONICAL_KEY_COUNT; ++i) {
        append_value_text(values[i], card[i]);
        bar = bar || values[i].find('|') != std::string::npos;
        // Escaping can at most double a value, so this is an upper bound and the appends below
        // need no further growth.
        size += CANONICAL_PREFIXES[i].size() + 2 * values[i].size();
    }
    text.clear();
    text.reserve(size);
    for (std::size_t i = 0; i < CANONICAL_KEY_COUNT; ++i) {
        text += CANONICAL_PREFIXES[i];
        // Without a '|' in any value, backslashes are left alone too, which keeps this path's
        // output equal to the fast path's for the same texts. With one, an asset of A|B is written
        // as A\|B, and a backslash in any other value is doubled as well.
        if (!bar) {
            text += values[i];
            continue;
        }
        for (const char c : values[i]) {
            if (c == '\\' || c == '|')
                text += '\\';
            text += c;
        }
    }
}

std::string canonical_text(const Slots<C_COUNT>& card) {
    std::string text;
    write_canonical_text(text, card);
    return text;
}

// The card's fingerprint, its canonical text written into this thread's reused buffer.
std::string card_fingerprint(const Slots<C_COUNT>& card) {
    // The buffer keeps its capacity between cards, so later ones seldom allocate. The hash reads
    // it at once and returns its own string, so nothing refers to the buffer after the call.
    thread_local std::string text;
    write_canonical_text(text, card);
    return sha256_hex(text);
}

std::optional<double> money_of(const Json& value) { return value.is_null() ? std::nullopt : integrity_money(value); }
std::optional<double> percentage_of(const Json& value) {
    return value.is_null() ? std::nullopt : integrity_percentage(value);
}

// The pointer is stored, not the characters, so the text must live as long as the verdict; callers
// pass string literals.
void add(ClosedCardAttribution& a, const char* contradiction) { a.contradictions.push_back(contradiction); }
// Removes each equal entry and keeps the order of the rest. That order matters, because the first
// entry left becomes the verdict's reason. Removing an absent entry does nothing.
void remove(ClosedCardAttribution& a, std::string_view contradiction) {
    a.contradictions.erase(std::remove_if(a.contradictions.begin(), a.contradictions.end(),
                                          [&](const char* item) { return contradiction == item; }),
                           a.contradictions.end());
}
// True only when all three were present on both sides and agreed. A missing value leaves its flag
// false without a contradiction, so such a card ends as insufficient, not as mismatched.
bool core(const ClosedCardAttribution& a) { return a.core_asset && a.core_direction && a.core_stake; }

// A value the verdict refers to in its inputs, or null.
const Json& borrowed(const Json* value) { return value ? *value : null_record_value(); }

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Writes the same keys in the same order whatever is missing, with null for a gap. as_dict depends
// on this when it walks the expected record and looks up each key in the parsed one.
Json identity_record(const CardIdentityValues& v) {
    Json r = Json::object();
    r["asset"] = json_or_null(v.asset);
    r["direction"] = json_or_null(v.direction);
    r["stake"] = optional_number(v.stake);
    r["order_id"] = json_or_null(v.order_id);
    r["payout_percent"] = optional_number(v.payout_percent);
    r["timeframe"] = optional_number(v.timeframe);
    r["open_time"] = optional_number(v.open_time);
    r["closing_time"] = optional_number(v.closing_time);
    return r;
}

}  // namespace

namespace {

// normalize_page_order_id written into `out`.
void page_order_id_into(const Json& value, std::optional<std::string>& out) {
    // Only a text can be an id: a number gives none, and so do blank texts and the words none,
    // null and undefined in any mix of capitals. Card, previous and expected ids all pass through
    // here, so they can be compared directly.
    const std::string* shown = text_of(value);
    const std::string_view id = shown != nullptr ? trimmed_view(*shown) : std::string_view();
    if (id.empty() || same_letters(id, "none") || same_letters(id, "null") || same_letters(id, "undefined"))
        out.reset();
    else if (out)
        out->assign(id);
    else
        out.emplace(id);
}

}  // namespace

std::optional<std::string> normalize_page_order_id(const Json& value) {
    std::optional<std::string> id;
    page_order_id_into(value, id);
    return id;
}

// Accepts H:MM or HH:MM, then optional :SS and a fraction, with nothing else after trimming.
// "9:05" gives 32400 + 300 = 32700 at minute precision, and "09:05:07.5" gives 32707.5 at second
// precision. "9:5", "24:00" and "9:05 PM" give no clock.
std::optional<PageClock> parse_page_clock(const Json& value) {
    const std::string* shown = text_of(value);
    if (shown == nullptr)
        return std::nullopt;
    const std::string_view text = trimmed_view(*shown);
    const std::size_t size = text.size();
    // Tests the bound before reading, so the parser can look ahead of the end freely. two_digits
    // has no such test and must be called only after digit() held for both places.
    auto digit = [&](std::size_t at) { return at < size && is_ascii_digit(text[at]); };
    auto two_digits = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    // H:MM or HH:MM first.
    std::size_t pos = 0;
    int hours = 0;
    if (digit(0) && digit(1)) {
        hours = two_digits(0);
        pos = 2;
    } else if (digit(0)) {
        hours = text[0] - '0';
        pos = 1;
    } else {
        return std::nullopt;
    }
    if (pos >= size || text[pos] != ':' || !digit(pos + 1) || !digit(pos + 2))
        return std::nullopt;
    const int minutes = two_digits(pos + 1);
    pos += 3;
    PageClock clock;
    double seconds = 0.0;
    if (pos < size) {
        // Then :SS and optionally a point and digits, to the end of the text.
        if (text[pos] != ':' || !digit(pos + 1) || !digit(pos + 2))
            return std::nullopt;
        const int whole = two_digits(pos + 1);
        if (whole > 59)
            return std::nullopt;
        seconds = whole;
        pos += 3;
        if (pos < size) {
            // A point must be followed by at least one character, and the scan below accepts
            // digits alone up to the end, so "9:05:07." and "9:05:07.5x" are refused.
            if (text[pos] != '.' || pos + 1 >= size)
                return std::nullopt;
            const std::size_t start = pos;
            ++pos;
            while (pos < size && is_ascii_digit(text[pos]))
                ++pos;
            if (pos != size)
                return std::nullopt;
            // The point and digits as one decimal, as strtod reads it in the C locale.
            seconds += integrity_decimal_run(text.substr(start, pos - start));
        }
        clock.second_precision = true;
    }
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    clock.seconds_of_day = hours * 3600.0 + minutes * 60.0 + seconds;
    return clock;
}

// Records one sighting of the page clock beside the local time at which it was seen. clock_anchor
// later reads back `usable`, `local_observed_epoch` and `broker_page_time`, so these keys and
// their meaning must stay in step with RELATIONSHIP_KEYS.
Json establish_broker_local_clock_relationship(const Json& page_clock_text, const Json& local_observed_at,
                                               const BrokerClockObservation& observation) {
    const auto clock = parse_page_clock(page_clock_text);
    const std::optional<OffsetTime> observed =
        local_observed_at.is_string() ? parse_offset_time(local_observed_at.get_ref<const std::string&>())
                                      : std::nullopt;
    Json relationship = Json::object();
    // A local time without a UTC offset is treated like an unreadable one. The record made here
    // has `usable` false and no epoch, so bare clock times on a card become unavailable instead of
    // being compared with a guess.
    if (!clock || !observed || !observed->utc_offset_seconds) {
        const std::string page_time = page_clock_text.is_string() ? trimmed_text(page_clock_text.get_ref<const std::string&>()) : "";
        const std::string observed_text =
            local_observed_at.is_null() ? std::string() : integrity_text(local_observed_at);
        relationship["status"] = "unavailable";
        relationship["usable"] = false;
        relationship["reason"] = "broker_page_clock_unavailable";
        relationship["broker_page_time"] = page_time.empty() ? Json(nullptr) : Json(page_time);
        relationship["local_observed_at"] = observed_text.empty() ? Json(nullptr) : Json(observed_text);
        relationship["runtime_id"] = observation.runtime_id;
        relationship["trade_session_id"] = observation.trade_session_id;
        relationship["page_context_generation"] = observation.page_context_generation;
        relationship["invalidation_reason"] = observation.invalidation_reason;
        return relationship;
    }
    // Positive when the page clock is ahead: a page at 43205 against a local clock at 43198 gives
    // 7, and the adjustment stored below is -7.
    const double offset = wrap_day_offset(clock->seconds_of_day - observed->clock_of_day);
    relationship["status"] = "usable";
    relationship["usable"] = true;
    relationship["source"] = "broker_page_native_current_time";
    relationship["broker_page_time"] = trimmed_text(page_clock_text.get_ref<const std::string&>());
    relationship["broker_page_precision"] = clock->second_precision ? "second" : "minute";
    relationship["local_observed_at"] = offset_time_text(observed->epoch, *observed->utc_offset_seconds);
    relationship["local_observed_epoch"] = observed->epoch;
    relationship["local_observed_monotonic"] = json_or_null(integrity_finite_number(observation.local_monotonic));
    relationship["broker_to_local_offset_seconds"] = offset;
    relationship["adjustment_applied_seconds"] = -offset;
    relationship["runtime_id"] = observation.runtime_id;
    relationship["trade_session_id"] = observation.trade_session_id;
    relationship["page_context_generation"] = observation.page_context_generation;
    relationship["invalidation_reason"] = observation.invalidation_reason;
    return relationship;
}

// A provenance argument of null means that the caller does not check that value. Each one that is
// given must equal the value stored in the relationship, so a relationship from another runtime,
// session or page generation is refused.
bool broker_clock_relationship_usable(const Json& relationship, const Json& runtime_id, const Json& trade_session_id,
                                      const Json& page_context_generation) {
    if (!usable_relationship_clock(relationship))
        return false;
    const std::pair<const char*, const Json*> provenance[] = {{"runtime_id", &runtime_id},
                                                              {"trade_session_id", &trade_session_id},
                                                              {"page_context_generation", &page_context_generation}};
    for (const auto& [key, given] : provenance)
        if (!given->is_null() && record_value(relationship, key) != *given)
            return false;
    return true;
}

// Compares how far the wall clock and the monotonic clock have moved since the observation. If the
// wall time advanced 100 seconds and the monotonic clock 40, the difference of 60 counts as a jump
// for any threshold below 60.
bool local_wall_clock_discontinuity(const Json& relationship, const Json& current_local_time,
                                    const Json& current_monotonic, double threshold_seconds) {
    // Without a usable relationship there is nothing a clock jump could spoil, so the answer is
    // false. From here on a missing or unreadable reading answers true, because continuity cannot
    // be shown.
    if (!relationship.is_object() || !record_value(relationship, "usable").is_boolean() ||
        !record_value(relationship, "usable").get<bool>())
        return false;
    const Json& earlier_text = record_value(relationship, "local_observed_at");
    const auto earlier = earlier_text.is_string() ? parse_offset_time(earlier_text.get_ref<const std::string&>())
                                                  : std::nullopt;
    const auto current = current_local_time.is_string()
                             ? parse_offset_time(current_local_time.get_ref<const std::string&>())
                             : std::nullopt;
    const auto now_monotonic = integrity_finite_number(current_monotonic);
    const auto then_monotonic = integrity_finite_number(record_value(relationship, "local_observed_monotonic"));
    if (!earlier || !current || !now_monotonic || !then_monotonic)
        return true;
    if (!earlier->utc_offset_seconds || !current->utc_offset_seconds)
        return true;
    // A changed UTC offset counts as a jump even if the epochs agree with the monotonic clock,
    // since the local clock reading itself has moved.
    if (*earlier->utc_offset_seconds != *current->utc_offset_seconds)
        return true;
    const double wall_elapsed = current->epoch - earlier->epoch;
    const double monotonic_elapsed = *now_monotonic - *then_monotonic;
    return std::fabs(wall_elapsed - monotonic_elapsed) > threshold_seconds;
}

std::string closed_card_canonical_text(const Json& card) { return canonical_text(Slots<C_COUNT>(card, CARD_KEYS)); }

namespace {

// OpenSSL 3 resolves a digest named through EVP_sha256() on every use; the fetched one is resolved
// once for the process, and each thread keeps one digest context.
const EVP_MD* sha256_digest() {
    // Initialisation of a local static is thread-safe, so the fetch runs once even when several
    // threads hash at the same time. A failed fetch is kept as null, and each call then throws.
    static const struct Fetched {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        ~Fetched() { EVP_MD_free(md); }
    } fetched;
    if (!fetched.md)
        throw std::runtime_error("SHA-256 digest unavailable");
    return fetched.md;
}

// One context per thread means no locking, and no two threads share digest state. The unique_ptr
// frees it when the thread ends.
EVP_MD_CTX* thread_digest_context() {
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                     &EVP_MD_CTX_free);
    if (!context)
        throw std::runtime_error("SHA-256 digest failed");
    return context.get();
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    EVP_MD_CTX* context = thread_digest_context();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Initialising again resets the reused context, so a digest left half done by an earlier
    // failure does not leak into this one.
    if (EVP_DigestInit_ex2(context, sha256_digest(), nullptr) != 1 ||
        EVP_DigestUpdate(context, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest, &length) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    // Two characters per byte, so SHA-256's 32 bytes give 64. The high half comes first: byte 0xAF
    // becomes "af".
    std::string hex(static_cast<std::size_t>(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = HEX[digest[i] >> 4];
        hex[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    return hex;
}

// Hashes the same canonical text as card_fingerprint, so both give one fingerprint for one card. A
// change to either must keep them equal.
std::string closed_card_fingerprint(const Json& card) { return sha256_hex(closed_card_canonical_text(card)); }

namespace {

// Whether `contradictions` holds `{field}_mismatch`, compared in place (no key text built per field).
bool has_mismatch(const std::vector<const char*>& contradictions, std::string_view field) {
    // The size test makes field and suffix cover the whole item, with no gap or overlap: "stake"
    // needs 5 + 9 = 14 characters. Without it, the field "open" would also match
    // "open_time_mismatch".
    constexpr std::string_view suffix = "_mismatch";
    for (const std::string_view item : contradictions)
        if (item.size() == field.size() + suffix.size() && item.starts_with(field) && item.ends_with(suffix))
            return true;
    return false;
}

}  // namespace

// Reads back what as_dict wrote. There is a value only for a matched card whose own payout
// replaced the one read before the press; where the two agreed, as_dict writes no
// `settlement_payout` and this returns none.
std::optional<double> card_settlement_payout(const Json& attribution) {
    if (!attribution.is_object() || record_value(attribution, "matched") != true) return std::nullopt;
    const Json& payout = record_value(record_value(attribution, "settlement_payout"), "card");
    if (!payout.is_number()) return std::nullopt;
    return payout.get<double>();
}

bool ClosedCardAttribution::has(std::string_view contradiction) const {
    for (const char* item : contradictions)
        if (contradiction == item)
            return true;
    return false;
}

Json ClosedCardAttribution::as_dict() const {
    Json r = object_with_room(40);
    r["matched"] = matched;
    r["reason"] = reason;
    // A card that was not an expanded Closed card was not examined, so only the verdict and its
    // reason are written, and the empty identities are not shown as findings.
    if (!diagnosed)
        return r;
    r["fingerprint"] = fingerprint;
    r["previous_fingerprint"] = borrowed(previous_fingerprint);
    r["order_id"] = json_or_null(order_id);
    r["previous_order_id"] = json_or_null(previous_order_id);
    // The page order id is the preferred evidence. The fingerprint stands in for it when the card
    // shows no id, and `identity_source` says which was used.
    r["evidence_identity"] =
        order_id ? Json::array({"page_order_id", *order_id}) : Json::array({"fingerprint", fingerprint});
    r["identity_source"] = order_id ? "page_order_id" : "fingerprint_fallback";
    Json policy = Json::object();
    if (page_identity_policy) {
        policy["policy"] = "page_identity_logical_period";
        policy["early_seconds"] = early_seconds;
        policy["late_seconds"] = late_seconds;
        policy["duration_variation_seconds"] = early_seconds;
        policy["audited_period_cap_seconds"] = CLOSED_CARD_AUDITED_PERIOD_SECONDS;
    } else {
        policy["policy"] = "conservative_fingerprint_fallback";
    }
    r["timing_policy"] = std::move(policy);
    bool timing_contradictory = false;
    // Counts as contradictory an open or closing time mismatch, and also a wrong span, since
    // "open_close_timeframe_mismatch" has the same start and end.
    for (const char* item : contradictions) {
        const std::string_view text = item;
        if ((text.starts_with("open_") || text.starts_with("closing_")) && text.ends_with("_mismatch"))
            timing_contradictory = true;
    }
    Json unavailable = Json::array();
    if (closing_time_unavailable)
        unavailable.push_back("closing_time");
    if (open_time_unavailable)
        unavailable.push_back("open_time");
    // Unavailable timing is reported ahead of a contradiction: if one time could not be related,
    // the timing as a whole is not qualified.
    r["timing_status"] = !unavailable.empty()   ? "unavailable_unqualified"
                         : timing_contradictory ? "contradictory"
                                                : "qualified";
    r["timing_unavailable_fields"] = std::move(unavailable);
    r["raw_broker_timestamps"] = Json{{"open_time", borrowed(raw_open_time)}, {"closing_time", borrowed(raw_closing_time)}};
    r["broker_local_clock_relationship"] = borrowed(broker_local_clock_relationship);
    r["freshness"] = freshness;
    Json expected = identity_record(expected_identity);
    Json parsed = identity_record(parsed_identity);
    Json field_matches = Json::object();
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const Json& parsed_value = parsed[it.key()];
        // The order of these cases matters. A gap on either side comes first, since nothing was
        // compared. The card's own payout comes before the last case because its mismatch was
        // withdrawn, and it would otherwise be shown as a match although the two rates differ.
        if (blank(*it) || blank(parsed_value))
            field_matches[it.key()] = "unavailable";
        else if (card_payout_percent && it.key() == "payout_percent")
            field_matches[it.key()] = "card_payout";
        else if (has_mismatch(contradictions, it.key()))
            field_matches[it.key()] = "mismatch";
        else
            field_matches[it.key()] = "match";
    }
    // The two records are moved only after the loop above has read them; the deltas below use the
    // optional values of the verdict instead.
    r["expected_identity"] = std::move(expected);
    r["parsed_identity"] = std::move(parsed);
    r["field_matches"] = std::move(field_matches);
    const auto& open = parsed_identity.open_time;
    const auto& close = parsed_identity.closing_time;
    Json deltas = Json::object();
    // Negative when the card's time is earlier than expected: a card open at 995 against a
    // submission at 1000 gives -5. Null when either side is missing.
    deltas["open_seconds"] = open && expected_identity.open_time ? Json(*open - *expected_identity.open_time) : Json();
    deltas["close_seconds"] =
        close && expected_identity.closing_time ? Json(*close - *expected_identity.closing_time) : Json();
    deltas["observed_duration_seconds"] = open && close ? Json(*close - *open) : Json();
    r["timing_deltas"] = std::move(deltas);
    r["early_open_accepted"] = early_open_accepted;
    r["early_close_accepted"] = early_close_accepted;
    // The tolerances written here follow the policy that judged the card: the scaled windows on
    // the page-identity route, the fixed constants otherwise.
    r["early_open_tolerance_seconds"] = page_identity_policy ? early_seconds : CLOSED_CARD_EARLY_OPEN_SECONDS;
    r["early_close_tolerance_seconds"] = page_identity_policy ? early_seconds : CLOSED_CARD_EARLY_CLOSE_SECONDS;
    Json core_matches = Json::array();
    if (core_asset)
        core_matches.push_back("asset");
    if (core_direction)
        core_matches.push_back("direction");
    if (core_stake)
        core_matches.push_back("stake");
    r["core_matches"] = std::move(core_matches);
    Json corroborators = Json::array();
    if (payout_percent_corroborated)
        corroborators.push_back("payout_percent");
    if (timeframe_corroborated)
        corroborators.push_back("timeframe");
    if (open_close_timeframe_corroborated)
        corroborators.push_back("open_close_timeframe");
    if (financial_outcome_corroborated)
        corroborators.push_back("financial_outcome");
    r["corroborators"] = std::move(corroborators);
    Json timing_matches = Json::array();
    if (open_time_matched)
        timing_matches.push_back("open_time");
    if (closing_time_matched)
        timing_matches.push_back("closing_time");
    r["timing_matches"] = std::move(timing_matches);
    r["parsed_outcome"] = json_or_null(parsed_outcome);
    // Both rates are kept, so a reader can see that the payout moved. card_settlement_payout takes
    // its value from the `card` entry of this object.
    if (card_payout_percent) {
        Json payout = Json::object();
        payout["read_before_press"] = optional_number(expected_identity.payout_percent);
        payout["card"] = *card_payout_percent;
        payout["reason"] = CARD_PAYOUT_REASON;
        r["settlement_payout"] = std::move(payout);
    }
    if (!contradictions.empty()) {
        Json list = Json::array();
        for (const char* item : contradictions)
            list.push_back(item);
        r["contradictions"] = std::move(list);
    }
    if (matched) {
        r["outcome"] = json_or_null(outcome);
        r["second_precision_tolerance_seconds"] =
            page_identity_policy ? early_seconds : CLOSED_CARD_SECOND_PRECISION_TOLERANCE_SECONDS;
        r["forward_delay_tolerance_seconds"] = page_identity_policy ? late_seconds : CLOSED_CARD_FORWARD_DELAY_SECONDS;
        r["closing_forward_delay_tolerance_seconds"] =
            page_identity_policy ? late_seconds : CLOSED_CARD_CLOSING_FORWARD_DELAY_SECONDS;
    }
    return r;
}

// Between the first check and the final verdict nothing returns early, so one refused card shows
// all its contradictions at once. The result holds pointers into `card_record` and
// `previous_identity`; passing temporaries and calling as_dict later would read freed values.
ClosedCardAttribution match_expanded_closed_trade_card(const Json& expectation, const Json& card_record,
                                                       const Json& previous_identity, const Json& tolerance) {
    ClosedCardAttribution a;
    const Slots<C_COUNT> card(card_record, CARD_KEYS);
    // 1. Only an expanded card of the Closed tab can be judged.
    const std::string* tab = text_of(card[C_TAB]);
    // The tab must be the exact lower-case text "closed". Returning before `diagnosed` is set is
    // what makes as_dict leave out the details.
    if (tab == nullptr || !text_is(*tab, "closed") || !truthy(card[C_EXPANDED]))
        return a;
    a.diagnosed = true;
    double tol = 0.02;
    // A tolerance that is unreadable or zero keeps the default of 0.02, and a negative one counts
    // by its size: -0.05 becomes 0.05.
    if (const auto given = integrity_number(tolerance); given && *given != 0.0)
        tol = std::fabs(*given);
    const Slots<E_COUNT> expected(expectation, EXPECTATION_KEYS);

    const Slots<P_COUNT> previous(previous_identity, PREVIOUS_KEYS);

    // 2. Identities.
    a.fingerprint = card_fingerprint(card);
    // This points at the value in the previous record or at the shared null, not into the local
    // slots, so it stays valid after this function returns.
    a.previous_fingerprint = &previous[P_CLOSED_CARD_FINGERPRINT];
    page_order_id_into(card[C_ORDER_ID], a.order_id);
    page_order_id_into(previous[P_ORDER_ID], a.previous_order_id);
    page_order_id_into(expected[E_ORDER_ID], a.expected_identity.order_id);
    const auto& expected_id = a.expected_identity.order_id;
    a.parsed_identity.order_id = a.order_id;
    const auto& card_id = a.order_id;
    const auto& prior_id = a.previous_order_id;

    // 3. Freshness against the previous card.
    const bool both_ids = card_id && prior_id;
    // When both cards show an id, the ids alone decide, and the fingerprint is compared only if at
    // least one id is missing. An equal id is stale even if other details of the card have
    // changed.
    if (both_ids && *card_id == *prior_id)
        add(a, "closed_card_order_id_unchanged_since_previous_trade");
    else if (!both_ids && a.previous_fingerprint->is_string() && *a.previous_fingerprint == a.fingerprint)
        add(a, "closed_card_unchanged_since_previous_trade");
    const Json& row_fingerprint = card[C_FINGERPRINT];
    // The row fingerprint is a further test for cards without an id. The blank check keeps two
    // missing fingerprints from counting as equal.
    if (!card_id && !blank(row_fingerprint) && row_fingerprint == previous[P_FINGERPRINT])
        add(a, "closed_card_history_row_unchanged_since_previous_trade");
    // Must be computed here, while the list can hold nothing but freshness findings. After the
    // next step any mismatch would make the card look unchanged.
    a.freshness = !a.contradictions.empty()         ? "unchanged_previous_card"
                  : a.previous_fingerprint->is_null() ? "no_previous_fingerprint"
                                                     : "different_from_previous_card";

    // 4. Core details.
    auto& e = a.expected_identity;
    auto& p = a.parsed_identity;
    // Expected and shown values go through the same normalisation, so they can be compared
    // exactly. The stake is compared within `tol` because it is an amount.
    integrity_normalized_text_into(expected[E_ASSET], e.asset);
    integrity_normalized_text_into(card[C_ASSET], p.asset);
    if (e.asset && p.asset) {
        if (*e.asset != *p.asset)
            add(a, "asset_mismatch");
        else
            a.core_asset = true;
    }
    integrity_direction_into(expected[E_DIRECTION], e.direction);
    integrity_direction_into(card[C_DIRECTION], p.direction);
    if (e.direction && p.direction) {
        if (*e.direction != *p.direction)
            add(a, "direction_mismatch");
        else
            a.core_direction = true;
    }
    e.stake = money_of(expected[E_STAKE]);
    p.stake = money_of(card[C_STAKE]);
    if (e.stake && p.stake) {
        if (std::fabs(*e.stake - *p.stake) > tol)
            add(a, "stake_mismatch");
        else
            a.core_stake = true;
    }

    // 5. Order id.
    bool order_id_matched = false;
    // An id missing on either side is no contradiction. It only leaves `order_id_matched` false,
    // which closes the safe-identity path at the end.
    if (expected_id && card_id) {
        if (*expected_id == *card_id)
            order_id_matched = true;
        else
            add(a, "order_id_mismatch");
    }

    // 6. Payout rate.
    e.payout_percent = percentage_of(expected[E_PAYOUT]);
    p.payout_percent = percentage_of(card[C_PAYOUT_PERCENT]);
    bool payout_differs = false;
    if (e.payout_percent && p.payout_percent) {
        // Rates are fractions here, as the win payout below multiplies the stake by them, so
        // 0.0001 is a hundredth of a percentage point: 0.85 against 0.86 differs. The result is
        // kept because the mismatch may be withdrawn further down.
        payout_differs = std::fabs(*e.payout_percent - *p.payout_percent) > 0.0001;
        if (payout_differs)
            add(a, "payout_percent_mismatch");
        else
            a.payout_percent_corroborated = true;
    }

    // 7. Time frame.
    e.timeframe = integrity_duration_seconds(truthy(expected[E_TIMEFRAME]) ? expected[E_TIMEFRAME] : expected[E_EXPIRY]);
    p.timeframe = integrity_duration_seconds(card[C_TIMEFRAME]);
    if (e.timeframe && p.timeframe) {
        // A difference of up to one second still corroborates, but the flag below asks for exact
        // equality. With 60 against 61 the time frame is corroborated, yet early acceptance, the
        // page-identity route and the safe identity stay closed.
        if (std::fabs(*e.timeframe - *p.timeframe) > 1.0)
            add(a, "timeframe_mismatch");
        else
            a.timeframe_corroborated = true;
    }
    const bool durations_equal = e.timeframe && p.timeframe && *e.timeframe == *p.timeframe;

    // 8. Open and closing times.
    const auto submission = display_epoch(expected[E_SUBMISSION]);
    const auto expected_expiry = display_epoch(expected[E_EXPECTED_EXPIRY]);
    e.open_time = submission;
    e.closing_time = expected_expiry;
    const Json& relationship = card[C_RELATIONSHIP];
    a.broker_local_clock_relationship = relationship.is_object() ? &relationship : nullptr;
    const ClockAnchor anchor = clock_anchor(relationship);
    const Json& open_text = card[C_OPEN_TIME];
    const Json& close_text = card[C_CLOSING_TIME];
    a.raw_open_time = &open_text;
    a.raw_closing_time = &close_text;
    const std::optional<PageClock> open_clock = parse_page_clock(open_text);
    const std::optional<PageClock> close_clock = parse_page_clock(close_text);
    // Set only for a bare clock time without a usable relationship. A full display time needs no
    // relationship, and an unreadable text is not marked as unavailable. A marked time is skipped
    // below, so it can neither match nor contradict.
    a.open_time_unavailable = !anchor.usable && open_clock.has_value();
    a.closing_time_unavailable = !anchor.usable && close_clock.has_value();
    CardInstant open;
    CardInstant close;
    if (submission && !blank(open_text) && !a.open_time_unavailable) {
        open =
            card_clock_match(open_text, open_clock, *submission, CLOSED_CARD_FORWARD_DELAY_SECONDS, anchor);
        if (open.matched)
            a.open_time_matched = true;
        else if (open.instant)
            add(a, "open_time_mismatch");
    }
    if (expected_expiry && !blank(close_text) && !a.closing_time_unavailable) {
        close = card_clock_match(close_text, close_clock, *expected_expiry,
                                 CLOSED_CARD_CLOSING_FORWARD_DELAY_SECONDS, anchor);
        if (close.matched)
            a.closing_time_matched = true;
        else if (close.instant)
            add(a, "closing_time_mismatch");
    }
    // Set whether or not they matched, so that the verdict can report how far off a time was.
    p.open_time = open.instant;
    p.closing_time = close.instant;
    const bool both_instants = open.instant && close.instant;
    const bool both_seconds = both_instants && open.second_precision && close.second_precision;

    // 9. Span against the expected duration.
    if (both_instants && e.timeframe) {
        if (duration_consistent(open, close, *e.timeframe))
            a.open_close_timeframe_corroborated = true;
        else
            add(a, "open_close_timeframe_mismatch");
    }

    // 10-11. A second-precision card time a little early.
    const bool early_conditions = both_seconds && core(a) && durations_equal && a.open_close_timeframe_corroborated &&
                                  *close.instant > *open.instant;
    // `early_conditions` implies that both instants are set, so it has to come before they are
    // dereferenced. The expected time is set as well, since an instant is computed only beside
    // one.
    if (a.has("open_time_mismatch") && early_conditions && *open.instant < *submission &&
        *submission - *open.instant <= CLOSED_CARD_EARLY_OPEN_SECONDS) {
        remove(a, "open_time_mismatch");
        a.open_time_matched = true;
        a.early_open_accepted = true;
    }
    // An early close is accepted only with a matched open, which may be the one accepted just
    // above, so the two blocks must keep this order.
    if (a.has("closing_time_mismatch") && a.open_time_matched && early_conditions &&
        *close.instant < *expected_expiry && *expected_expiry - *close.instant <= CLOSED_CARD_EARLY_CLOSE_SECONDS) {
        remove(a, "closing_time_mismatch");
        a.closing_time_matched = true;
        a.early_close_accepted = true;
    }

    // 12-13. The page-identity route for cards that show their order id; else the chronology.
    bool page_identity_route = false;
    bool page_identity_timing_held = false;
    if (card_id && core(a) && durations_equal && submission && expected_expiry && both_seconds) {
        page_identity_route = true;
        // This route judges the times again by windows scaled to the duration. The findings of the
        // general rules are withdrawn first; otherwise a time that the wider window accepts would
        // still refuse the card, or one issue would be listed twice.
        remove(a, "open_time_mismatch");
        remove(a, "closing_time_mismatch");
        remove(a, "open_close_timeframe_mismatch");
        const PageIdentityTiming timing =
            page_identity_timing(*submission, *expected_expiry, *open.instant, *close.instant, *e.timeframe);
        a.open_time_matched = timing.open_matched;
        a.closing_time_matched = timing.close_matched;
        for (const char* issue : timing.issues)
            add(a, issue);
        a.page_identity_policy = true;
        a.early_seconds = timing.early;
        a.late_seconds = timing.late;
        // An issue found here withdraws the span corroboration given earlier. With no issue, the
        // result of the span check above stands.
        if (!timing.issues.empty())
            a.open_close_timeframe_corroborated = false;
        a.early_open_accepted = timing.issues.empty() && *open.instant < *submission;
        a.early_close_accepted = timing.issues.empty() && *close.instant < *expected_expiry;
        page_identity_timing_held = timing.issues.empty();
    } else if (both_instants) {
        // A closing time without seconds may mean any moment of its minute, so its end is used. An
        // open at 10:00:30 with a close shown as 10:00 ends at 10:01:00 and is in order.
        const double close_end = *close.instant + (close.second_precision ? 0.0 : 60.0);
        if (close_end < *open.instant || (open.second_precision && close_end <= *open.instant))
            add(a, "open_close_chronology_invalid");
    }

    // The order's own card, by its page order id and every other detail of the page-identity
    // route, is the broker's record of the order: a payout unlike the one read before the press
    // is the payout the broker took it at (the offer moved between the read and the press), and
    // the order settles at it. The card of another order, or one without an id, proves no payout.
    if (payout_differs && page_identity_route && page_identity_timing_held && !a.has("order_id_mismatch") &&
        !a.has("closed_card_order_id_unchanged_since_previous_trade")) {
        // Only the contradiction is withdrawn; `payout_percent_corroborated` stays false. That
        // does not block the card, because for one with an id the final test asks for the
        // page-identity route instead.
        remove(a, "payout_percent_mismatch");
        a.card_payout_percent = p.payout_percent;
    }

    // 14. The outcome the card shows.
    const auto displayed_payout = money_of(card[C_DISPLAYED_PAYOUT]);
    // The card's own rate, if it was adopted above, replaces the expected one, so that the win
    // payout is worked out from the rate the order settled at.
    const std::optional<double>& settled_rate = a.card_payout_percent ? a.card_payout_percent : e.payout_percent;
    if (e.stake && displayed_payout) {
        const double rate = settled_rate.value_or(0.0);
        // With a stake of 10 and a rate of 0.85 a win pays 10 + 8.50 = 18.50. A displayed 0 then
        // reads as a loss, 10 as a draw and 18.50 as a win, each within `tol`; 17 fits none and is
        // a contradiction.
        const double win_payout = *e.stake + *e.stake * rate;
        if (std::fabs(*displayed_payout) <= tol)
            a.parsed_outcome = "loss";
        else if (std::fabs(*displayed_payout - *e.stake) <= tol)
            a.parsed_outcome = "draw";
        else if (settled_rate && std::fabs(*displayed_payout - win_payout) <= tol)
            a.parsed_outcome = "win";
        else
            add(a, "displayed_payout_mismatch");
        const auto profit = money_of(card[C_DISPLAYED_PROFIT]);
        if (a.parsed_outcome && profit) {
            const std::string& shown = *a.parsed_outcome;
            // In the same example a win must show a profit of 8.50 and a draw 0. A loss may show
            // either 0 or -10. A missing profit is not held against the card.
            const bool wrong = (text_is(shown, "win") && std::fabs(*profit - *e.stake * rate) > tol) ||
                               (text_is(shown, "draw") && std::fabs(*profit) > tol) ||
                               (text_is(shown, "loss") && std::fabs(*profit) > tol && std::fabs(*profit + *e.stake) > tol);
            if (wrong)
                add(a, "displayed_profit_mismatch");
        }
        a.financial_outcome_corroborated = a.parsed_outcome.has_value();
    }

    // 16. Any contradiction vetoes.
    if (!a.contradictions.empty()) {
        // The reason is the earliest contradiction still standing, so the order of the steps
        // decides which is reported: staleness comes before wrong details, and those before
        // timing. The rest stay in the list.
        a.reason = a.contradictions.front();
        return a;
    }
    // 17-19. Strong attribution, or the safe identity of a card whose times cannot be related.
    const bool timing_unavailable = a.open_time_unavailable || a.closing_time_unavailable;
    // For a card whose clock times have no usable relationship. The exact order id, the core
    // details, equal durations and a readable outcome together take the place of the timing
    // evidence.
    const bool safe_identity =
        timing_unavailable && order_id_matched && core(a) && durations_equal && a.parsed_outcome.has_value();
    // A card with an id must have passed through the page-identity route. One without an id must
    // show the expected payout rate instead, since it has no id to rest on.
    const bool strong = (core(a) && a.open_time_matched && a.closing_time_matched && a.timeframe_corroborated &&
                         a.open_close_timeframe_corroborated &&
                         (card_id ? page_identity_route : a.payout_percent_corroborated)) ||
                        safe_identity;
    if (!strong) {
        a.reason = "closed_card_timing_identity_insufficient";
        return a;
    }
    // 20. Attributed but unreadable outcome.
    if (!a.parsed_outcome) {
        // Only a card attributed by its timing can end here, because the safe identity already
        // requires an outcome.
        a.reason = "closed_card_outcome_unreadable";
        return a;
    }
    // 21. Attributed.
    a.matched = true;
    a.reason = "closed_card_strongly_attributed";
    // `outcome` is set only on an attributed card. `parsed_outcome` may also be filled on a
    // refused one, where it tells what the card showed and not how the order ended.
    a.outcome = a.parsed_outcome;
    return a;
}

}  // namespace varnix
