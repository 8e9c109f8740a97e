#include "trading/session/closed_card_matching.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "foundation/values.hpp"
#include "trading/session/integrity_values.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

const Json& field(const Json& record, const char* key) {
    static const Json null_value;
    if (!record.is_object())
        return null_value;
    const auto found = record.find(key);
    return found == record.end() ? null_value : *found;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return std::string(text.substr(first, last - first + 1));
}

bool blank(const Json& value) {
    return value.is_null() || (value.is_string() && trim(value.get_ref<const std::string&>()).empty());
}

Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

double wrap_day_offset(double offset) {
    if (offset > 43200)
        offset -= 86400;
    if (offset < -43200)
        offset += 86400;
    return offset;
}

// One card time as related to absolute time.
struct CardInstant {
    std::optional<double> instant;
    bool second_precision = false;
    bool matched = false;
};

// Card clock candidates: a clock-of-day text through the relationship (the day before, the same
// day, the day after), or a display time as one candidate.
std::vector<double> card_clock_candidates(const Json& card_time, const Json& relationship, bool& second_precision) {
    std::vector<double> candidates;
    if (const auto clock = parse_page_clock(card_time)) {
        if (!broker_clock_relationship_usable(relationship))
            return candidates;
        const auto anchor = parse_page_clock(field(relationship, "broker_page_time"));
        const double base = field(relationship, "local_observed_epoch").get<double>() +
                            (clock->seconds_of_day - anchor->seconds_of_day);
        candidates = {base - 86400.0, base, base + 86400.0};
        second_precision = clock->second_precision;
        return candidates;
    }
    if (const auto epoch = display_epoch(card_time)) {
        candidates.push_back(*epoch);
        second_precision = true;
    }
    return candidates;
}

// Card clock match: the candidate nearest the expected instant (ties to the earlier candidate); a
// minute-precision time matches when the instant lies in its minute, a second-precision time when
// it is at or up to `forward_delay` after the instant.
CardInstant card_clock_match(const Json& card_time, double expected, double forward_delay, const Json& relationship) {
    CardInstant result;
    const std::vector<double> candidates = card_clock_candidates(card_time, relationship, result.second_precision);
    if (candidates.empty())
        return result;
    auto nearest = [&](bool minute_only) -> std::optional<double> {
        std::optional<double> best;
        for (double candidate : candidates) {
            if (minute_only && !(candidate <= expected && expected - candidate < 60.0))
                continue;
            if (!best || std::fabs(candidate - expected) < std::fabs(*best - expected))
                best = candidate;
        }
        return best;
    };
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
    result.matched = *result.instant >= expected && *result.instant - expected <= forward_delay;
    return result;
}

bool duration_consistent(const CardInstant& open, const CardInstant& close, double expected_duration) {
    const double span = *close.instant - *open.instant;
    if (open.second_precision && close.second_precision)
        return std::fabs(span - expected_duration) <= CLOSED_CARD_SECOND_PRECISION_TOLERANCE_SECONDS;
    const double allowed = (open.second_precision ? 0.0 : 60.0) + (close.second_precision ? 0.0 : 60.0);
    return std::fabs(span - expected_duration) <= allowed;
}

struct PageIdentityTiming {
    bool open_matched = false;
    bool close_matched = false;
    std::vector<std::string> issues;
    Json policy;
};

PageIdentityTiming page_identity_timing(double submission, double expiry, double open, double close, double duration) {
    PageIdentityTiming timing;
    const double period = std::min(duration, CLOSED_CARD_AUDITED_PERIOD_SECONDS);
    const double early = period / 2.0;
    const double late = period;
    timing.open_matched = open >= submission - early && open <= submission + late;
    if (!timing.open_matched)
        timing.issues.emplace_back("open_time_mismatch");
    timing.close_matched = close >= expiry - early && close <= expiry + late;
    if (!timing.close_matched)
        timing.issues.emplace_back("closing_time_mismatch");
    const double span = close - open;
    if (span <= 0)
        timing.issues.emplace_back("open_close_chronology_invalid");
    else if (span < duration - early || span > duration + early)
        timing.issues.emplace_back("open_close_timeframe_mismatch");
    timing.policy = Json::object();
    timing.policy["policy"] = "page_identity_logical_period";
    timing.policy["early_seconds"] = early;
    timing.policy["late_seconds"] = late;
    timing.policy["duration_variation_seconds"] = early;
    timing.policy["audited_period_cap_seconds"] = CLOSED_CARD_AUDITED_PERIOD_SECONDS;
    return timing;
}

// The lists of a card match; each kept in the order its items were found.
struct Findings {
    std::vector<std::string> contradictions;
    bool asset = false, direction = false, stake = false;
    bool payout_percent = false, timeframe = false, open_close_timeframe = false, financial_outcome = false;
    bool open_time = false, closing_time = false;

    bool has(std::string_view item) const {
        return std::find(contradictions.begin(), contradictions.end(), item) != contradictions.end();
    }
    void add(const char* item) { contradictions.emplace_back(item); }
    void remove(std::string_view item) {
        contradictions.erase(std::remove(contradictions.begin(), contradictions.end(), item), contradictions.end());
    }
    bool core() const { return asset && direction && stake; }
};

Json text_or_null(const Json& value) { return value.is_null() ? Json(nullptr) : value; }

}  // namespace

std::optional<std::string> normalize_page_order_id(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    std::string id = trim(value.get_ref<const std::string&>());
    std::string lower = id;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (id.empty() || lower == "none" || lower == "null" || lower == "undefined")
        return std::nullopt;
    return id;
}

std::optional<PageClock> parse_page_clock(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    const std::string text = trim(value.get_ref<const std::string&>());
    std::size_t pos = 0;
    auto digits = [&](std::size_t min, std::size_t max) -> std::optional<int> {
        const std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos]) && pos - start < max)
            ++pos;
        if (pos - start < min)
            return std::nullopt;
        return std::stoi(text.substr(start, pos - start));
    };
    const auto hours = digits(1, 2);
    if (!hours || pos >= text.size() || text[pos] != ':')
        return std::nullopt;
    ++pos;
    const auto minutes = digits(2, 2);
    if (!minutes)
        return std::nullopt;
    PageClock clock;
    double seconds = 0.0;
    if (pos < text.size()) {
        if (text[pos] != ':')
            return std::nullopt;
        ++pos;
        const auto whole = digits(2, 2);
        if (!whole)
            return std::nullopt;
        seconds = *whole;
        if (*whole > 59)
            return std::nullopt;
        if (pos < text.size()) {
            if (text[pos] != '.' || pos + 1 >= text.size())
                return std::nullopt;
            const std::size_t start = pos;
            ++pos;
            while (pos < text.size() && is_digit(text[pos]))
                ++pos;
            if (pos != text.size() || pos == start + 1)
                return std::nullopt;
            seconds += std::stod("0" + text.substr(start, pos - start));
        }
        clock.second_precision = true;
    }
    if (*hours > 23 || *minutes > 59)
        return std::nullopt;
    clock.seconds_of_day = *hours * 3600.0 + *minutes * 60.0 + seconds;
    return clock;
}

Json establish_broker_local_clock_relationship(const Json& page_clock_text, const Json& local_observed_at,
                                               const BrokerClockObservation& observation) {
    const auto clock = parse_page_clock(page_clock_text);
    const std::optional<OffsetTime> observed =
        local_observed_at.is_string() ? parse_offset_time(local_observed_at.get_ref<const std::string&>())
                                      : std::nullopt;
    Json relationship = Json::object();
    if (!clock || !observed || !observed->utc_offset_seconds) {
        const std::string page_time = page_clock_text.is_string() ? trim(page_clock_text.get_ref<const std::string&>()) : "";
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
    const double offset = wrap_day_offset(clock->seconds_of_day - observed->clock_of_day);
    relationship["status"] = "usable";
    relationship["usable"] = true;
    relationship["source"] = "broker_page_native_current_time";
    relationship["broker_page_time"] = trim(page_clock_text.get_ref<const std::string&>());
    relationship["broker_page_precision"] = clock->second_precision ? "second" : "minute";
    relationship["local_observed_at"] = offset_time_text(observed->epoch, *observed->utc_offset_seconds);
    relationship["local_observed_epoch"] = observed->epoch;
    relationship["local_observed_monotonic"] = optional_json(integrity_finite_number(observation.local_monotonic));
    relationship["broker_to_local_offset_seconds"] = offset;
    relationship["adjustment_applied_seconds"] = -offset;
    relationship["runtime_id"] = observation.runtime_id;
    relationship["trade_session_id"] = observation.trade_session_id;
    relationship["page_context_generation"] = observation.page_context_generation;
    relationship["invalidation_reason"] = observation.invalidation_reason;
    return relationship;
}

bool broker_clock_relationship_usable(const Json& relationship, const Json& runtime_id, const Json& trade_session_id,
                                      const Json& page_context_generation) {
    if (!relationship.is_object() || !field(relationship, "usable").is_boolean() ||
        !field(relationship, "usable").get<bool>())
        return false;
    if (!parse_page_clock(field(relationship, "broker_page_time")) || !field(relationship, "local_observed_epoch").is_number())
        return false;
    const std::pair<const char*, const Json*> provenance[] = {{"runtime_id", &runtime_id},
                                                              {"trade_session_id", &trade_session_id},
                                                              {"page_context_generation", &page_context_generation}};
    for (const auto& [key, given] : provenance)
        if (!given->is_null() && field(relationship, key) != *given)
            return false;
    return true;
}

bool local_wall_clock_discontinuity(const Json& relationship, const Json& current_local_time,
                                    const Json& current_monotonic, double threshold_seconds) {
    if (!relationship.is_object() || !field(relationship, "usable").is_boolean() ||
        !field(relationship, "usable").get<bool>())
        return false;
    const Json& earlier_text = field(relationship, "local_observed_at");
    const auto earlier = earlier_text.is_string() ? parse_offset_time(earlier_text.get_ref<const std::string&>())
                                                  : std::nullopt;
    const auto current = current_local_time.is_string()
                             ? parse_offset_time(current_local_time.get_ref<const std::string&>())
                             : std::nullopt;
    const auto now_monotonic = integrity_finite_number(current_monotonic);
    const auto then_monotonic = integrity_finite_number(field(relationship, "local_observed_monotonic"));
    if (!earlier || !current || !now_monotonic || !then_monotonic)
        return true;
    if (!earlier->utc_offset_seconds || !current->utc_offset_seconds)
        return true;
    if (*earlier->utc_offset_seconds != *current->utc_offset_seconds)
        return true;
    const double wall_elapsed = current->epoch - earlier->epoch;
    const double monotonic_elapsed = *now_monotonic - *then_monotonic;
    return std::fabs(wall_elapsed - monotonic_elapsed) > threshold_seconds;
}

std::string closed_card_canonical_text(const Json& card) {
    static constexpr const char* KEYS[] = {"order_id",  "asset",        "direction",        "stake",
                                           "payout_percent", "open_time", "closing_time",   "timeframe",
                                           "displayed_payout", "displayed_profit", "detail_text"};
    std::string text;
    text.reserve(256);
    bool first = true;
    for (const char* key : KEYS) {
        if (!first)
            text += '|';
        first = false;
        text += key;
        text += '=';
        const Json& value = field(card, key);
        if (value.is_string())
            text += value.get_ref<const std::string&>();
        else if (!value.is_null())
            text += integrity_text(value);
    }
    return text;
}

std::string sha256_hex(const std::string& text) {
    static const EVP_MD* const sha256 = EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, sha256, nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex(static_cast<std::size_t>(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = HEX[digest[i] >> 4];
        hex[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    return hex;
}

std::string closed_card_fingerprint(const Json& card) { return sha256_hex(closed_card_canonical_text(card)); }

Json match_expanded_closed_trade_card(const Json& expectation, const Json& card, const Json& previous_identity,
                                      const Json& tolerance) {
    // 1. Only an expanded card of the Closed tab can be judged.
    if (field(card, "tab") != "closed" || !truthy(field(card, "expanded"))) {
        Json unavailable = Json::object();
        unavailable["matched"] = false;
        unavailable["reason"] = "closed_card_unavailable";
        return unavailable;
    }
    double tol = 0.02;
    if (const auto given = integrity_number(tolerance); given && *given != 0.0)
        tol = std::fabs(*given);
    Findings f;

    // 2. Identities.
    const std::string fingerprint = closed_card_fingerprint(card);
    const Json& prior_fingerprint = field(previous_identity, "closed_card_fingerprint");
    const auto card_id = normalize_page_order_id(field(card, "order_id"));
    const auto prior_id = normalize_page_order_id(field(previous_identity, "order_id"));
    const auto expected_id = normalize_page_order_id(field(expectation, "order_id"));

    // 3. Freshness against the previous card.
    if (card_id && prior_id && *card_id == *prior_id) {
        f.add("closed_card_order_id_unchanged_since_previous_trade");
    } else if (!(card_id && prior_id) && prior_fingerprint.is_string() && prior_fingerprint == fingerprint) {
        f.add("closed_card_unchanged_since_previous_trade");
    }
    const Json& row_fingerprint = field(card, "fingerprint");
    if (!card_id && !blank(row_fingerprint) && row_fingerprint == field(previous_identity, "fingerprint"))
        f.add("closed_card_history_row_unchanged_since_previous_trade");
    const bool unchanged = f.has("closed_card_order_id_unchanged_since_previous_trade") ||
                           f.has("closed_card_unchanged_since_previous_trade") ||
                           f.has("closed_card_history_row_unchanged_since_previous_trade");

    // 4. Core details.
    const auto expected_asset = integrity_normalized_text(field(expectation, "asset"));
    const auto card_asset = integrity_normalized_text(field(card, "asset"));
    if (expected_asset && card_asset) {
        if (*expected_asset != *card_asset)
            f.add("asset_mismatch");
        else
            f.asset = true;
    }
    const auto expected_direction = integrity_direction(field(expectation, "direction"));
    const auto card_direction = integrity_direction(field(card, "direction"));
    if (expected_direction && card_direction) {
        if (*expected_direction != *card_direction)
            f.add("direction_mismatch");
        else
            f.direction = true;
    }
    const Json& expected_stake_value = field(expectation, "stake");
    const auto expected_stake = expected_stake_value.is_null() ? std::nullopt : integrity_money(expected_stake_value);
    const Json& card_stake_value = field(card, "stake");
    const auto card_stake = card_stake_value.is_null() ? std::nullopt : integrity_money(card_stake_value);
    if (expected_stake && card_stake) {
        if (std::fabs(*expected_stake - *card_stake) > tol)
            f.add("stake_mismatch");
        else
            f.stake = true;
    }

    // 5. Order id.
    bool order_id_matched = false;
    if (expected_id && card_id) {
        if (*expected_id == *card_id)
            order_id_matched = true;
        else
            f.add("order_id_mismatch");
    }

    // 6. Payout rate.
    const Json& expected_rate_value = field(expectation, "payout_percentage");
    const auto expected_rate = expected_rate_value.is_null() ? std::nullopt : integrity_percentage(expected_rate_value);
    const Json& card_rate_value = field(card, "payout_percent");
    const auto card_rate = card_rate_value.is_null() ? std::nullopt : integrity_percentage(card_rate_value);
    if (expected_rate && card_rate) {
        if (std::fabs(*expected_rate - *card_rate) > 0.0001)
            f.add("payout_percent_mismatch");
        else
            f.payout_percent = true;
    }

    // 7. Time frame.
    const Json& expected_timeframe = field(expectation, "timeframe");
    const auto expected_duration = integrity_duration_seconds(
        truthy(expected_timeframe) ? expected_timeframe : field(expectation, "expiry"));
    const auto card_duration = integrity_duration_seconds(field(card, "timeframe"));
    if (expected_duration && card_duration) {
        if (std::fabs(*expected_duration - *card_duration) > 1.0)
            f.add("timeframe_mismatch");
        else
            f.timeframe = true;
    }
    const bool durations_equal = expected_duration && card_duration && *expected_duration == *card_duration;

    // 8. Open and closing times.
    const auto submission = display_epoch(field(expectation, "submission_recorded_at"));
    const auto expected_expiry = display_epoch(field(expectation, "expected_expiry_recorded_at"));
    const Json& relationship = field(card, "broker_local_clock_relationship");
    const bool relationship_usable = broker_clock_relationship_usable(relationship);
    const Json& open_text = field(card, "open_time");
    const Json& close_text = field(card, "closing_time");
    const bool open_unavailable = !relationship_usable && parse_page_clock(open_text).has_value();
    const bool close_unavailable = !relationship_usable && parse_page_clock(close_text).has_value();
    CardInstant open;
    CardInstant close;
    if (submission && !blank(open_text) && !open_unavailable) {
        open = card_clock_match(open_text, *submission, CLOSED_CARD_FORWARD_DELAY_SECONDS, relationship);
        if (open.matched)
            f.open_time = true;
        else if (open.instant)
            f.add("open_time_mismatch");
    }
    if (expected_expiry && !blank(close_text) && !close_unavailable) {
        close = card_clock_match(close_text, *expected_expiry, CLOSED_CARD_CLOSING_FORWARD_DELAY_SECONDS, relationship);
        if (close.matched)
            f.closing_time = true;
        else if (close.instant)
            f.add("closing_time_mismatch");
    }
    const bool both_instants = open.instant && close.instant;
    const bool both_seconds = both_instants && open.second_precision && close.second_precision;

    // 9. Span against the expected duration.
    if (both_instants && expected_duration) {
        if (duration_consistent(open, close, *expected_duration))
            f.open_close_timeframe = true;
        else
            f.add("open_close_timeframe_mismatch");
    }

    // 10-11. A second-precision card time a little early.
    bool early_open_accepted = false;
    bool early_close_accepted = false;
    const bool early_conditions = both_seconds && f.core() && durations_equal && f.open_close_timeframe &&
                                  *close.instant > *open.instant;
    if (f.has("open_time_mismatch") && early_conditions && submission && *open.instant < *submission &&
        *submission - *open.instant <= CLOSED_CARD_EARLY_OPEN_SECONDS) {
        f.remove("open_time_mismatch");
        f.open_time = true;
        early_open_accepted = true;
    }
    if (f.has("closing_time_mismatch") && f.open_time && early_conditions && expected_expiry &&
        *close.instant < *expected_expiry && *expected_expiry - *close.instant <= CLOSED_CARD_EARLY_CLOSE_SECONDS) {
        f.remove("closing_time_mismatch");
        f.closing_time = true;
        early_close_accepted = true;
    }

    // 12-13. Timing policy; the page-identity route for cards that show their order id.
    Json timing_policy = Json::object();
    timing_policy["policy"] = "conservative_fingerprint_fallback";
    bool page_identity_route = false;
    if (card_id && f.core() && durations_equal && submission && expected_expiry && both_seconds) {
        page_identity_route = true;
        f.remove("open_time_mismatch");
        f.remove("closing_time_mismatch");
        f.remove("open_close_timeframe_mismatch");
        PageIdentityTiming timing =
            page_identity_timing(*submission, *expected_expiry, *open.instant, *close.instant, *expected_duration);
        f.open_time = timing.open_matched;
        f.closing_time = timing.close_matched;
        for (const std::string& issue : timing.issues)
            f.contradictions.push_back(issue);
        timing_policy = std::move(timing.policy);
        if (!timing.issues.empty())
            f.open_close_timeframe = false;
        early_open_accepted = timing.issues.empty() && *open.instant < *submission;
        early_close_accepted = timing.issues.empty() && *close.instant < *expected_expiry;
    } else if (both_instants) {
        const double close_end = *close.instant + (close.second_precision ? 0.0 : 60.0);
        if (close_end < *open.instant || (open.second_precision && close_end <= *open.instant))
            f.add("open_close_chronology_invalid");
    }

    // 14. The outcome the card shows.
    std::optional<std::string> card_outcome;
    const Json& payout_value = field(card, "displayed_payout");
    const auto displayed_payout = payout_value.is_null() ? std::nullopt : integrity_money(payout_value);
    if (expected_stake && displayed_payout) {
        const double rate = expected_rate.value_or(0.0);
        const double win_payout = *expected_stake + *expected_stake * rate;
        if (std::fabs(*displayed_payout) <= tol)
            card_outcome = "loss";
        else if (std::fabs(*displayed_payout - *expected_stake) <= tol)
            card_outcome = "draw";
        else if (expected_rate && std::fabs(*displayed_payout - win_payout) <= tol)
            card_outcome = "win";
        else
            f.add("displayed_payout_mismatch");
        const Json& profit_value = field(card, "displayed_profit");
        const auto profit = profit_value.is_null() ? std::nullopt : integrity_money(profit_value);
        if (card_outcome && profit) {
            const bool wrong =
                (*card_outcome == "win" && std::fabs(*profit - *expected_stake * rate) > tol) ||
                (*card_outcome == "draw" && std::fabs(*profit) > tol) ||
                (*card_outcome == "loss" && std::fabs(*profit) > tol && std::fabs(*profit + *expected_stake) > tol);
            if (wrong)
                f.add("displayed_profit_mismatch");
        }
        if (card_outcome)
            f.financial_outcome = true;
    }

    // 15. Diagnostics.
    Json timing_unavailable = Json::array();
    if (close_unavailable)
        timing_unavailable.push_back("closing_time");
    if (open_unavailable)
        timing_unavailable.push_back("open_time");
    bool timing_contradictory = false;
    for (const std::string& item : f.contradictions)
        if ((item.starts_with("open_") || item.starts_with("closing_")) && item.ends_with("_mismatch"))
            timing_contradictory = true;
    const Json& early_seconds = field(timing_policy, "early_seconds");
    const Json& late_seconds = field(timing_policy, "late_seconds");

    Json result = Json::object();
    result["matched"] = false;
    result["reason"] = nullptr;
    result["fingerprint"] = fingerprint;
    result["previous_fingerprint"] = prior_fingerprint;
    result["order_id"] = optional_json(card_id);
    result["previous_order_id"] = optional_json(prior_id);
    result["evidence_identity"] = card_id ? Json::array({"page_order_id", *card_id}) : Json::array({"fingerprint", fingerprint});
    result["identity_source"] = card_id ? "page_order_id" : "fingerprint_fallback";
    result["timing_policy"] = timing_policy;
    result["timing_status"] = !timing_unavailable.empty() ? "unavailable_unqualified"
                              : timing_contradictory      ? "contradictory"
                                                          : "qualified";
    result["timing_unavailable_fields"] = timing_unavailable;
    Json raw = Json::object();
    raw["open_time"] = text_or_null(open_text);
    raw["closing_time"] = text_or_null(close_text);
    result["raw_broker_timestamps"] = std::move(raw);
    result["broker_local_clock_relationship"] = relationship.is_object() ? relationship : Json(nullptr);
    result["freshness"] = unchanged                        ? "unchanged_previous_card"
                          : prior_fingerprint.is_null() ? "no_previous_fingerprint"
                                                          : "different_from_previous_card";

    const std::optional<double> expected_times[] = {submission, expected_expiry};
    Json expected_identity = Json::object();
    expected_identity["asset"] = optional_json(expected_asset);
    expected_identity["direction"] = optional_json(expected_direction);
    expected_identity["stake"] = optional_json(expected_stake);
    expected_identity["order_id"] = optional_json(expected_id);
    expected_identity["payout_percent"] = optional_json(expected_rate);
    expected_identity["timeframe"] = optional_json(expected_duration);
    expected_identity["open_time"] = optional_json(expected_times[0]);
    expected_identity["closing_time"] = optional_json(expected_times[1]);
    Json parsed_identity = Json::object();
    parsed_identity["asset"] = optional_json(card_asset);
    parsed_identity["direction"] = optional_json(card_direction);
    parsed_identity["stake"] = optional_json(card_stake);
    parsed_identity["order_id"] = optional_json(card_id);
    parsed_identity["payout_percent"] = optional_json(card_rate);
    parsed_identity["timeframe"] = optional_json(card_duration);
    parsed_identity["open_time"] = optional_json(open.instant);
    parsed_identity["closing_time"] = optional_json(close.instant);
    Json field_matches = Json::object();
    for (const auto& [key, expected_value] : expected_identity.items()) {
        const Json& parsed_value = parsed_identity[key];
        if (blank(expected_value) || blank(parsed_value))
            field_matches[key] = "unavailable";
        else if (f.has(key + "_mismatch"))
            field_matches[key] = "mismatch";
        else
            field_matches[key] = "match";
    }
    result["expected_identity"] = std::move(expected_identity);
    result["parsed_identity"] = std::move(parsed_identity);
    result["field_matches"] = std::move(field_matches);
    Json deltas = Json::object();
    deltas["open_seconds"] = open.instant && submission ? Json(*open.instant - *submission) : Json(nullptr);
    deltas["close_seconds"] =
        close.instant && expected_expiry ? Json(*close.instant - *expected_expiry) : Json(nullptr);
    deltas["observed_duration_seconds"] = both_instants ? Json(*close.instant - *open.instant) : Json(nullptr);
    result["timing_deltas"] = std::move(deltas);
    result["early_open_accepted"] = early_open_accepted;
    result["early_close_accepted"] = early_close_accepted;
    result["early_open_tolerance_seconds"] = early_seconds.is_number() ? early_seconds : Json(CLOSED_CARD_EARLY_OPEN_SECONDS);
    result["early_close_tolerance_seconds"] =
        early_seconds.is_number() ? early_seconds : Json(CLOSED_CARD_EARLY_CLOSE_SECONDS);
    Json core = Json::array();
    if (f.asset)
        core.push_back("asset");
    if (f.direction)
        core.push_back("direction");
    if (f.stake)
        core.push_back("stake");
    result["core_matches"] = std::move(core);
    Json corroborators = Json::array();
    if (f.payout_percent)
        corroborators.push_back("payout_percent");
    if (f.timeframe)
        corroborators.push_back("timeframe");
    if (f.open_close_timeframe)
        corroborators.push_back("open_close_timeframe");
    if (f.financial_outcome)
        corroborators.push_back("financial_outcome");
    result["corroborators"] = std::move(corroborators);
    Json timing_matches = Json::array();
    if (f.open_time)
        timing_matches.push_back("open_time");
    if (f.closing_time)
        timing_matches.push_back("closing_time");
    result["timing_matches"] = std::move(timing_matches);
    result["parsed_outcome"] = optional_json(card_outcome);

    // 16. Any contradiction vetoes.
    if (!f.contradictions.empty()) {
        result["reason"] = f.contradictions.front();
        result["contradictions"] = f.contradictions;
        return result;
    }
    // 17-19. Strong attribution, or the safe identity of a card whose times cannot be related.
    const bool safe_identity = !timing_unavailable.empty() && order_id_matched && f.core() && durations_equal &&
                               card_outcome.has_value();
    const bool strong = (f.core() && f.open_time && f.closing_time && f.timeframe && f.open_close_timeframe &&
                         (card_id ? page_identity_route : f.payout_percent)) ||
                        safe_identity;
    if (!strong) {
        result["reason"] = "closed_card_timing_identity_insufficient";
        return result;
    }
    // 20. Attributed but unreadable outcome.
    if (!card_outcome) {
        result["reason"] = "closed_card_outcome_unreadable";
        return result;
    }
    // 21. Attributed.
    result["matched"] = true;
    result["reason"] = "closed_card_strongly_attributed";
    result["outcome"] = *card_outcome;
    const Json& variation = field(timing_policy, "duration_variation_seconds");
    result["second_precision_tolerance_seconds"] =
        variation.is_number() ? variation : Json(CLOSED_CARD_SECOND_PRECISION_TOLERANCE_SECONDS);
    result["forward_delay_tolerance_seconds"] = late_seconds.is_number() ? late_seconds : Json(CLOSED_CARD_FORWARD_DELAY_SECONDS);
    result["closing_forward_delay_tolerance_seconds"] =
        late_seconds.is_number() ? late_seconds : Json(CLOSED_CARD_CLOSING_FORWARD_DELAY_SECONDS);
    return result;
}

}  // namespace varnix
