#include "trading/cycle/closed_list_proof.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/closed_card_attribution.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/cycle/settlement_verification.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/tradeworks/trade_results.hpp"

namespace varnix {

using namespace settlement_support;

namespace {

constexpr const char* PROOF_KEY = "closed_list_proof";
constexpr const char* VERIFICATION = "own_closed_card_and_balance_with_other_orders";
constexpr double CARD_READ_TIMEOUT_SECONDS = 5.0;
constexpr double HALF_DAY_SECONDS = 43200.0;

// The Closed list as read back to the order's placement: the cards, and those the matcher took for
// the order (their place among the cards, with their attribution).
struct ClosedListRead {
    std::vector<Json> cards;
    std::vector<std::pair<std::size_t, Json>> matches;
    // The read reached the order's placement or the list's end: no card below may fit it too.
    bool whole = false;
};

ClosedListRead read_closed_list(SettlementWindow& window, SettlementCycle& cycle, double tolerance) {
    const Json expectation = build_closed_card_expectation(cycle);
    const Json previous = previous_identity_for_matching(window, cycle);
    ClosedListRead read;
    Json diagnostics = Json::object();
    op(window.settlement.closed_validation_view, "closed_validation_view")(diagnostics, [&] {
        std::unique_lock<std::recursive_mutex> driver_access;
        if (window.driver_access_lock) driver_access = std::unique_lock(*window.driver_access_lock);
        bool walked = false;
        for (std::size_t first = 0; first < CLOSED_LIST_CARD_LIMIT && !walked;) {
            Json page = op(window.settlement.read_expanded_trade_cards, "read_expanded_trade_cards")(
                "closed", first, CLOSED_LIST_CARDS_PER_READ, CARD_READ_TIMEOUT_SECONDS);
            const Json cards = record_value(page, "cards");
            if (!cards.is_array() || cards.empty()) {
                read.whole = true;
                break;
            }
            for (Json card : cards) {
                card["broker_local_clock_relationship"] =
                    maintain_broker_clock(window, card, integrity_now(), monotonic(window));
                const ClosedCardAttribution verdict = match_expanded_closed_trade_card(expectation, card, previous,
                                                                                      tolerance);
                if (verdict.matched && verdict.outcome) read.matches.emplace_back(read.cards.size(), verdict.as_dict());
                walked = closed_card_before_placement(verdict.parsed_identity.closing_time,
                                                      verdict.expected_identity.open_time);
                read.cards.push_back(std::move(card));
                if (walked) break;
            }
            first += cards.size();
            if (first >= static_cast<std::size_t>(whole(record_value(page, "card_count")))) {
                read.whole = true;
                break;
            }
        }
        read.whole = read.whole || walked;
    });
    return read;
}

// Seconds from `origin` to `at` on the page's clock of day, across midnight.
double since(double origin, double at) {
    double delta = at - origin;
    if (delta > HALF_DAY_SECONDS) delta -= 2 * HALF_DAY_SECONDS;
    if (delta <= -HALF_DAY_SECONDS) delta += 2 * HALF_DAY_SECONDS;
    return delta;
}

// Whether the card's time `key` is at or after `origin` (the order's own opening, to the second);
// nothing when the card does not tell (unreadable, or shown to a minute that holds `origin`).
std::optional<bool> at_or_after(const Json& card, const char* key, double origin) {
    const auto clock = parse_page_clock(record_value(card, key));
    if (!clock) return std::nullopt;
    const double delta = since(origin, clock->seconds_of_day);
    if (clock->second_precision || delta >= 0) return delta >= 0;
    if (delta + CLOSED_CARD_MINUTE_SECONDS <= 0) return false;
    return std::nullopt;
}

// What the other orders' cards did to the balance since the order's press: a stake taken when the
// card opened at or after the order, a payout returned when it closed at or after the order opened.
// `unclear` when a card that may count does not tell its times or its money.
struct OthersEffect {
    double amount = 0.0;
    Json orders = Json::array();
    std::optional<std::string> unclear;
};

OthersEffect others_effect(const ClosedListRead& read, std::size_t own) {
    OthersEffect effect;
    const auto own_open = parse_page_clock(record_value(read.cards[own], "open_time"));
    if (!own_open || !own_open->second_precision) {
        effect.unclear = "order_card_open_time_unclear";
        return effect;
    }
    for (std::size_t i = 0; i < read.cards.size(); ++i) {
        if (i == own) continue;
        const Json& card = read.cards[i];
        const auto stake_taken = at_or_after(card, "open_time", own_open->seconds_of_day);
        const auto paid = at_or_after(card, "closing_time", own_open->seconds_of_day);
        if (!stake_taken || !paid) {
            effect.unclear = "other_card_time_unclear";
            return effect;
        }
        if (!*stake_taken && !*paid) continue;
        const auto stake = integrity_money(record_value(card, "stake"));
        const auto payout = integrity_money(record_value(card, "displayed_payout"));
        if ((*stake_taken && !stake) || (*paid && !payout)) {
            effect.unclear = "other_card_money_unclear";
            return effect;
        }
        const double change = (*paid ? *payout : 0.0) - (*stake_taken ? *stake : 0.0);
        effect.amount += change;
        effect.orders.push_back(record_of({{"order_id", record_value(card, "order_id")},
                                           {"direction", record_value(card, "direction")},
                                           {"stake", record_value(card, "stake")},
                                           {"open_time", record_value(card, "open_time")},
                                           {"closing_time", record_value(card, "closing_time")},
                                           {"displayed_payout", record_value(card, "displayed_payout")},
                                           {"balance_change", python_round(change, 2)}}));
    }
    return effect;
}

// The order's profit as its own card shows it, as the session accounts it: a win's profit is the
// broker's; a draw's and a loss's are the projected state's.
std::optional<double> card_profit(const SettlementCycle& cycle, const Json& card, const std::string& outcome,
                                  double stake) {
    if (outcome == "win") {
        if (const auto shown = integrity_money(record_value(card, "displayed_profit"))) return *shown;
        if (const auto payout = integrity_money(record_value(card, "displayed_payout"))) return *payout - stake;
        return std::nullopt;
    }
    const auto projected = number_of(record_value(record_value(cycle.get("precomputed_outcomes"), outcome), "profit"));
    return projected.value_or(0.0);
}

Json unproven(SettlementWindow& window, SettlementCycle& cycle, Json proof, const std::string& reason) {
    proof["status"] = "not_proven";
    proof["reason"] = reason;
    cycle.set(PROOF_KEY, proof);
    log_event(window, "closed_list_proof", RESULT_RECOVERY, Json{{"trade_id", trade_id_of(cycle)}, {"proof", proof}},
              "WARNING");
    return nullptr;
}

void accept_balance(SettlementWindow& window, SettlementCycle& cycle, const Json& balance, double expected,
                    const std::string& outcome) {
    cycle.update(record_of({{"broker_balance", balance},
                            {"actual_final_balance", balance},
                            {"final_balance_trusted", true},
                            {"expected_broker_balance", python_round(expected, 2)},
                            {"broker_balance_delta", 0.0},
                            {"broker_balance_reconciliation", "outcome_confirmed"},
                            {"final_reconciliation_state", outcome},
                            {"settlement_requires_confirmation", false},
                            {"reconciliation_wait_reason", nullptr}}));
    window.is_balance_reconciliation_pending = false;
    window.pending_broker_settlement_cycle.reset();
    clear_balance_reconciliation_wait(window);
}

}  // namespace

Json prove_paused_order_from_closed_list(SettlementWindow& window, SettlementCycle& cycle, double tolerance) {
    Json proof = record_of({{"status", nullptr}, {"reason", nullptr}});
    const ClosedListRead read = read_closed_list(window, cycle, tolerance);
    proof["cards_read"] = read.cards.size();
    if (read.matches.size() > 1) return unproven(window, cycle, proof, "closed_card_ambiguous");
    if (!read.whole) return unproven(window, cycle, proof, "closed_card_beyond_read");
    if (read.matches.empty()) return unproven(window, cycle, proof, "closed_card_not_found");
    const auto& [own, attribution] = read.matches.front();
    const Json& card = read.cards[own];
    const std::string outcome = record_value(attribution, "outcome").get<std::string>();
    proof["card_fingerprint"] = record_value(attribution, "fingerprint");
    proof["outcome"] = outcome;

    const OthersEffect others = others_effect(read, own);
    proof["other_orders"] = others.orders;
    if (others.unclear) return unproven(window, cycle, proof, *others.unclear);
    // No other order moved the balance: the usual settlement is the proof.
    if (others.orders.empty()) return unproven(window, cycle, proof, "no_other_orders_since");
    proof["other_orders_effect"] = python_round(others.amount, 2);

    const auto stake = number_of(submitted_value(cycle, "placed_amount"));
    const auto before = number_of(submitted_value(cycle, "expected_draw_balance"));
    const auto profit = stake ? card_profit(cycle, card, outcome, *stake) : std::nullopt;
    if (!stake || !before || !profit) return unproven(window, cycle, proof, "order_values_unavailable");
    proof["profit"] = *profit;
    // The session accounts a loss at the projected state; the balance lost the stake.
    const double own_change = outcome == "win" ? *profit : outcome == "loss" ? -*stake : 0.0;
    const double expected = python_round(*before + own_change + others.amount, 2);
    proof["expected_balance"] = expected;

    const SettlementBalanceRead balance = wait_for_broker_balance_reconciliation(
        window, expected, tolerance, SETTLEMENT_READ_TIMEOUT_SECONDS, SETTLEMENT_READ_POLL_SECONDS,
        SETTLEMENT_STABLE_READ_COUNT, SETTLEMENT_MINIMUM_STABLE_SECONDS, true);
    record_balance_reconciliation_observation(window, &cycle, balance.balance, balance.status, expected,
                                              balance.evidence);
    proof["balance"] = cents_or_null(balance.balance);
    proof["balance_status"] = balance.status;
    if (balance.status != "matched") return unproven(window, cycle, proof, "balance_not_explained");

    auto controller = controller_of(cycle);
    controller.set("closed_card_evidence", card);
    controller.set("closed_card_attribution", attribution);
    controller.set("closed_card_fingerprint", record_value(attribution, "fingerprint"));
    mark_closed_card_attributed(window, cycle, attribution);
    accept_balance(window, cycle, cents_or_null(balance.balance), expected, outcome);
    // A win pays the stake and its profit; a draw and a loss are recorded with no payout.
    const double payout = outcome == "win" ? python_round(*stake + *profit, 2) : 0.0;
    Json result = make_trade_result(payout, *profit, outcome, "closed_card", true, VERIFICATION);
    result["closed_card_fingerprint"] = record_value(attribution, "fingerprint");
    result["closed_card_outcome"] = outcome;
    apply_verified_settlement_result(window, cycle, result);
    proof["status"] = "proven";
    cycle.set(PROOF_KEY, proof);
    log_event(window, "closed_list_proof", RESULT_RECOVERY, Json{{"trade_id", trade_id_of(cycle)}, {"proof", proof}});
    return result;
}

}  // namespace varnix
