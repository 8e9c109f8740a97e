// Whether an expanded card of the Closed trades list is the submitted order, and which outcome it
// shows, decided from the card's plain texts and the order's frozen evidence alone. Conservative:
// the page's order id only proves that a card differs from the previous one; every core detail
// (asset, direction, stake) and a plausible open/close timing must agree; without an order id a
// SHA-256 fingerprint of the card and stricter timing take over. A matched card never settles an
// order by itself: settlement still needs its qualified balance (trade_integrity.hpp).
//
// The card shows its open and closing times as clock-of-day texts without a zone. They are related
// to the program's wall clock only through a broker-clock relationship: one paired observation of
// the page's own current-time display and the local wall clock, never the browser's locale or the
// system zone. A relationship is made per card read by the caller (the settlement road) and attached
// to the card under `broker_local_clock_relationship`.
//
// Records are nlohmann::ordered_json objects, absent values JSON null. Stateless and reentrant; no
// locks. The caller holds the Closed view's ownership while it reads the card.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

class SettlementCycle;

inline constexpr double CLOSED_CARD_SECOND_PRECISION_TOLERANCE_SECONDS = 2.0;
inline constexpr double CLOSED_CARD_FORWARD_DELAY_SECONDS = 3.0;
inline constexpr double CLOSED_CARD_CLOSING_FORWARD_DELAY_SECONDS = 3.05;
inline constexpr double CLOSED_CARD_EARLY_OPEN_SECONDS = 0.5;
inline constexpr double CLOSED_CARD_EARLY_CLOSE_SECONDS = 1.0;
inline constexpr double CLOSED_CARD_AUDITED_PERIOD_SECONDS = 5.0;
inline constexpr double BROKER_CLOCK_MATERIAL_CONTRADICTION_SECONDS = 5.0;

// A walk down the Closed list to an order's placement: cards read in one evaluation, the most it
// reads back, and how long after its display a card shown to the minute may have closed.
inline constexpr std::size_t CLOSED_LIST_CARDS_PER_READ = 5;
inline constexpr std::size_t CLOSED_LIST_CARD_LIMIT = 100;
inline constexpr double CLOSED_CARD_MINUTE_SECONDS = 60.0;

// A card that closed (epoch seconds) before the order opened: every card below it closed earlier,
// so the walk ends there.
inline bool closed_card_before_placement(std::optional<double> closing, std::optional<double> opening) {
    return closing && opening && *closing + CLOSED_CARD_MINUTE_SECONDS < *opening;
}

// A page order id: text only, trimmed; "", "none", "null" and "undefined" (any case) are no id.
// Ids are opaque and case-sensitive.
std::optional<std::string> normalize_page_order_id(const nlohmann::ordered_json& value);

// A page clock text: H:MM or HH:MM[:SS[.fraction]], the whole trimmed text.
struct PageClock {
    double seconds_of_day = 0.0;
    bool second_precision = false;  // "second" when seconds are shown, else "minute"
};
std::optional<PageClock> parse_page_clock(const nlohmann::ordered_json& value);

struct BrokerClockObservation {
    nlohmann::ordered_json local_monotonic = nullptr;
    nlohmann::ordered_json runtime_id = nullptr;
    nlohmann::ordered_json trade_session_id = nullptr;
    nlohmann::ordered_json page_context_generation = nullptr;
    nlohmann::ordered_json invalidation_reason = nullptr;
};

// BrokerClockRelationship. Usable: {status "usable", usable true, source
// "broker_page_native_current_time", broker_page_time, broker_page_precision, local_observed_at,
// local_observed_epoch, local_observed_monotonic, broker_to_local_offset_seconds (page clock of day
// minus local clock of day, wrapped into -43200..43200), adjustment_applied_seconds, runtime_id,
// trade_session_id, page_context_generation, invalidation_reason}. Unavailable (clock unreadable or
// observation time without offset): {status "unavailable", usable false, reason
// "broker_page_clock_unavailable", broker_page_time, local_observed_at, the provenance keys,
// invalidation_reason}.
nlohmann::ordered_json establish_broker_local_clock_relationship(const nlohmann::ordered_json& page_clock_text,
                                                                 const nlohmann::ordered_json& local_observed_at,
                                                                 const BrokerClockObservation& observation = {});

// A usable relationship whose page time reads and whose epoch is a number, made under each given
// (non-null) runtime id, trade session id and page context generation.
bool broker_clock_relationship_usable(const nlohmann::ordered_json& relationship,
                                      const nlohmann::ordered_json& runtime_id = nullptr,
                                      const nlohmann::ordered_json& trade_session_id = nullptr,
                                      const nlohmann::ordered_json& page_context_generation = nullptr);

// The local wall clock (or its UTC offset) jumped since the relationship was observed: the offset
// changed, or wall time and monotonic time elapsed differ by more than the threshold. True also
// when either time or the monotonic values cannot be read; false for a relationship not usable.
bool local_wall_clock_discontinuity(const nlohmann::ordered_json& relationship,
                                    const nlohmann::ordered_json& current_local_time,
                                    const nlohmann::ordered_json& current_monotonic,
                                    double threshold_seconds = BROKER_CLOCK_MATERIAL_CONTRADICTION_SECONDS);

// The card's canonical text: key=text of order_id, asset, direction, stake, payout_percent,
// open_time, closing_time, timeframe, displayed_payout, displayed_profit and detail_text, joined by
// '|'.
std::string closed_card_canonical_text(const nlohmann::ordered_json& card);
// SHA-256 of a text as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);
// sha256_hex of the canonical text.
std::string closed_card_fingerprint(const nlohmann::ordered_json& card);

// ClosedCardExpectation of the cycle's order, from its frozen evidence only.
nlohmann::ordered_json build_closed_card_expectation(const SettlementCycle& cycle);

// What the card showed, as compared (times as epoch seconds).
struct CardIdentityValues {
    std::optional<std::string> asset;
    std::optional<std::string> direction;
    std::optional<double> stake;
    std::optional<std::string> order_id;
    std::optional<double> payout_percent;
    std::optional<double> timeframe;
    std::optional<double> open_time;
    std::optional<double> closing_time;
};

// Why an order settles at its card's payout rather than the one read before the press.
inline constexpr const char* CARD_PAYOUT_REASON = "broker_payout_on_the_orders_own_card";

// The verdict on one card. Built as typed values, because a card is judged on every read and its
// record is wanted only when it is kept or logged: as_dict() gives the ClosedCardAttribution record
// {matched, reason, the diagnostics..., contradictions} for a rejected card, {matched true, reason
// "closed_card_strongly_attributed", diagnostics..., outcome, the three tolerance keys} for an
// attributed one, and only {matched false, reason "closed_card_unavailable"} for a card not
// expanded on the Closed tab. A card whose payout stands for the order's adds `settlement_payout`
// {read_before_press, card, reason} and has field_matches payout_percent "card_payout".
// The values it hands back as they stand (the previous fingerprint, the raw card times, the clock
// relationship) are not copied: it refers to them in the card and the previous identity it
// judged, so it must not outlive those; as_dict() copies them.
struct ClosedCardAttribution {
    bool matched = false;
    const char* reason = "closed_card_unavailable";
    bool diagnosed = false;  // false for the short "closed_card_unavailable" form

    std::string fingerprint;
    const nlohmann::ordered_json* previous_fingerprint = nullptr;  // in the previous identity
    std::optional<std::string> order_id;
    std::optional<std::string> previous_order_id;
    // The timing policy: "page_identity_logical_period" with its bounds, else the fallback.
    bool page_identity_policy = false;
    double early_seconds = 0.0;
    double late_seconds = 0.0;
    bool open_time_unavailable = false;
    bool closing_time_unavailable = false;
    const nlohmann::ordered_json* raw_open_time = nullptr;     // in the card
    const nlohmann::ordered_json* raw_closing_time = nullptr;  // in the card
    const nlohmann::ordered_json* broker_local_clock_relationship = nullptr;  // the card's record, or none
    const char* freshness = "no_previous_fingerprint";
    CardIdentityValues expected_identity;
    CardIdentityValues parsed_identity;
    bool early_open_accepted = false;
    bool early_close_accepted = false;
    bool core_asset = false, core_direction = false, core_stake = false;
    bool payout_percent_corroborated = false, timeframe_corroborated = false;
    bool open_close_timeframe_corroborated = false, financial_outcome_corroborated = false;
    bool open_time_matched = false, closing_time_matched = false;
    std::optional<std::string> parsed_outcome;
    // The card's payout rate where it stands for the order's (see card_settlement_payout).
    std::optional<double> card_payout_percent;
    std::vector<const char*> contradictions;  // in the order found; reason is the first
    std::optional<std::string> outcome;       // set on an attributed card

    bool has(std::string_view contradiction) const;
    nlohmann::ordered_json as_dict() const;
};

// The broker's offer can move between the program's read and the press; the broker then takes
// the order at the new payout and the order's own card shows it. A card that carries a page order
// id (not the previous card's, nor another than the order's) and passes the page-identity route
// (asset, direction, stake, timeframe and times all the order's) is that record: its payout is
// no contradiction, and the order settles at it. A card without a page order id keeps the rule
// that its payout must be the one read before the press.
//
// The payout rate (a fraction) an attribution record settles its order at when the card's stands
// for the order's: nothing for any other record, and for a card that is not matched.
std::optional<double> card_settlement_payout(const nlohmann::ordered_json& attribution);

// Judges `card` as the order `expectation` describes. `previous_identity` is the last attributed
// card of the session ({closed_card_fingerprint, order_id, fingerprint}).
ClosedCardAttribution match_expanded_closed_trade_card(const nlohmann::ordered_json& expectation,
                                                       const nlohmann::ordered_json& card,
                                                       const nlohmann::ordered_json& previous_identity = nullptr,
                                                       const nlohmann::ordered_json& tolerance = 0.02);

}  // namespace varnix
