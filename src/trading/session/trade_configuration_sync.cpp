/*
 * Brings the pair, payout and expiry on the trading page into line with a session's request and
 * reports whether it qualifies. The sync reads the page, sends a payout that is low or unreadable
 * through set_percentage or the top-pair search, reads the page again, settles the expiry and
 * finally qualifies the gate. The optional gate is shared by these steps: it holds the accepted
 * threshold, the decision episodes and the event record. Without it, choices come back as bare
 * outcomes or as an exception. Clicks and dialogs can make an earlier reading out of date, hence
 * the repeated reads.
 */
#include "trading/session/trade_configuration_sync.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "foundation/app_errors.hpp"
#include "foundation/defaults.hpp"
#include "foundation/record_fields.hpp"
#include "page/trade_configuration.hpp"
#include "trading/session/integrity_values.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// The key must match a row exactly, without trimming, and the first matching row wins.
// _normalize_time_period_label is the lookup to use for text from the page.
std::optional<std::string> label_of(const std::string& key, const PeriodTable& table) {
    for (const auto& [row_key, label] : table) {
        if (row_key == key) return label;
    }
    return std::nullopt;
}

bool table_has(const PeriodTable& table, const std::string& key) { return label_of(key, table).has_value(); }

// Used where a custom period must not be found, such as when a standard fallback is looked up or
// chosen.
PeriodTable without_custom(const PeriodTable& table) {
    PeriodTable standard;
    for (const auto& row : table) {
        if (!is_custom_time_period(row.first)) standard.push_back(row);
    }
    return standard;
}

// The page may name a period by key or by label, so both "M1" and "00:01:00" are accepted. A key
// that is not in the table is still accepted under its own name.
std::set<std::string> accepted_labels(const std::string& key, const PeriodTable& table) {
    std::set<std::string> labels{trimmed_text(key)};
    if (const auto label = label_of(key, table)) labels.insert(trimmed_text(*label));
    return labels;
}

// The offered key with the shortest duration.
std::optional<std::string> shortest_period(const std::vector<std::string>& available, const PeriodTable& table) {
    std::optional<std::string> best;
    int best_seconds = std::numeric_limits<int>::max();
    for (const std::string& key : available) {
        const auto seconds = _get_time_period_duration_seconds(key, table);
        // Keys without a readable duration are skipped, so the result is empty when no key has
        // one. The strict comparison keeps the earlier key when two are equally short.
        if (seconds && *seconds < best_seconds) {
            best = key;
            best_seconds = *seconds;
        }
    }
    return best;
}

std::optional<std::string> select_or_keep(BrowserSession& driver, const std::string& key, const PeriodTable& table) {
    // The result holds a key in either case: the one the clicked label maps to, or the requested
    // key when the selection gave none. It is therefore no proof that a click took place.
    return _select_timeframe_by_period(driver, key, table).value_or(key);
}

void write_log(const std::function<void(const std::string&)>& log, const std::string& line) {
    if (log) {
        log(line);
    } else {
        std::clog << line << '\n';
    }
}

PayoutDecisionResult decision_result(PayoutDecision decision, const PayoutDecisionContext& context,
                                     std::string source, std::optional<double> payout = std::nullopt,
                                     std::optional<std::string> reason = std::nullopt) {
    return PayoutDecisionResult{decision, context, std::move(source), payout, std::move(reason)};
}

// A finished episode's result, or the lifecycle's INVALIDATED when it has none.
PayoutDecisionResult episode_outcome(const PayoutDecisionEpisode& episode) {
    if (auto result = episode.result()) return *result;
    return decision_result(PayoutDecision::INVALIDATED, episode.context, "lifecycle");
}

std::string no_qualifying_pair_text(double threshold) {
    return "No currency pair meets your payout threshold (" + payout_percent_text(threshold) +
           "%) and selected trade time.";
}

}  // namespace

// Built on first use and kept until the program ends, so callers may hold the reference. Its rows
// run from shortest to longest and contain no custom period; get_available_time_periods returns
// keys in this row order.
const PeriodTable& standard_time_periods() {
    static const PeriodTable table{{"S3", "00:00:03"},  {"S15", "00:00:15"}, {"S30", "00:00:30"}, {"M1", "00:01:00"},
                                   {"M3", "00:03:00"},  {"M5", "00:05:00"},  {"M30", "00:30:00"}, {"H1", "01:00:00"},
                                   {"H2", "02:00:00"},  {"H4", "04:00:00"}};
    return table;
}

Json TradeConfigurationSnapshot::to_json() const {
    return Json{{"pair", json_or_null(pair)},
                {"trade_percent", json_or_null(trade_percent)},
                {"trade_time_text", trade_time_text},
                {"time_period", json_or_null(time_period)}};
}

// The limit itself still counts as equal. A NaN on either side gives false.
bool _is_same_percent(double left, double right) { return std::fabs(left - right) <= SAME_PERCENT_TOLERANCE; }

// Maps page text to a table key by key or label, so "M1" and " 00:01:00 " both give "M1". Absent
// or blank text gives nothing. When two rows share a label, the earlier row answers, which matters
// when a custom period has the length of a standard one.
std::optional<std::string> _normalize_time_period_label(const std::optional<std::string>& text,
                                                        const PeriodTable& table) {
    if (!text) return std::nullopt;
    const std::string wanted = trimmed_text(*text);
    if (wanted.empty()) return std::nullopt;
    for (const auto& [key, label] : table) {
        if (trimmed_text(key) == wanted || trimmed_text(label) == wanted) return key;
    }
    return std::nullopt;
}

// Splits at the colons and accepts exactly three whole numbers, each trimmed first. "00:01:00"
// gives 0, 1, 0, while "01:00" fails on the count and "00:1x:00" on the unread "x".
std::vector<int> _time_string_to_parts(const std::string& text) {
    const std::string stripped = trimmed_text(text);
    std::vector<int> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = stripped.find(':', start);
        // With no further colon the length is npos, which takes the rest of the text, so the last
        // part needs no separate handling.
        const std::string part = trimmed_text(stripped.substr(start, colon == std::string::npos ? colon : colon - start));
        int value = 0;
        std::size_t used = 0;
        try {
            value = std::stoi(part, &used);
        } catch (const std::exception&) {
            // Text that is no number, or one too large for int, makes stoi throw. Setting used to
            // 0 sends it to the same rejection as a partly read part.
            used = 0;
        }
        // An empty part has size 0, which equals used after the failed parse, so it needs its own
        // test.
        if (part.empty() || used != part.size()) throw std::invalid_argument("Invalid time value: " + text);
        parts.push_back(value);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 3) throw std::invalid_argument("Invalid time value: " + text);
    return parts;
}

int _time_string_to_seconds(const std::string& text) {
    const std::vector<int> parts = _time_string_to_parts(text);
    // For example "01:02:03" gives 3600 + 120 + 3 = 3723. Minutes and seconds are not held below
    // 60, so "00:90:00" gives 5400.
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

// An unknown key and a label that is no time both give nothing, so callers can skip such rows
// instead of handling an exception.
std::optional<int> _get_time_period_duration_seconds(const std::string& key, const PeriodTable& table) {
    const auto label = label_of(key, table);
    if (!label) return std::nullopt;
    try {
        return _time_string_to_seconds(*label);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Ranks each key by distance, then side, then length, and keeps the smallest rank. For a target of
// 45 with S30 and M1 offered, the ranks are (15, 1, 30) and (15, 0, 60), so M1 wins. Keys without
// a readable duration take no part, and the result is empty if none is left.
std::optional<std::string> _get_nearest_available_time_period(int target_seconds,
                                                              const std::vector<std::string>& available,
                                                              const PeriodTable& table) {
    std::optional<std::string> best;
    std::tuple<int, int, int> best_rank{};
    for (const std::string& key : available) {
        const auto seconds = _get_time_period_duration_seconds(key, table);
        if (!seconds) continue;
        // At equal distance the one not shorter than the target wins, so the longer of the two.
        const std::tuple<int, int, int> rank{std::abs(*seconds - target_seconds), *seconds >= target_seconds ? 0 : 1,
                                             *seconds};
        // best_rank starts as zeros, which no rank can undercut, so the first usable key has to be
        // taken without a comparison.
        if (!best || rank < best_rank) {
            best = key;
            best_rank = rank;
        }
    }
    return best;
}

bool is_custom_time_period(const std::string& key) { return trimmed_text(key) == CUSTOM_TIME_PERIOD_KEY; }

TradeConfigurationSnapshot read_trade_configuration_state(BrowserSession& driver,
                                                          const std::optional<PeriodTable>& table) {
    // The second argument selects the page-level overload that takes a timeout and returns raw
    // JSON; this function turns that record into typed values.
    const Json record = varnix::read_trade_configuration_state(driver, TRADE_CONFIGURATION_TIMEOUT);
    TradeConfigurationSnapshot snapshot;
    const Json& pair = record_value(record, "pair");
    // A value of the wrong kind counts as missing: the pair stays empty here, and the time text
    // below becomes an empty string.
    if (pair.is_string()) snapshot.pair = pair.get<std::string>();
    snapshot.trade_percent = integrity_finite_number(record_value(record, "trade_percent"));
    const Json& time_text = record_value(record, "trade_time_text");
    snapshot.trade_time_text = time_text.is_string() ? trimmed_text(time_text.get<std::string>()) : "";
    // Without a table the period stays empty, and so it does when the page shows a time that no
    // row has. Callers must not read an empty period as a missing time text.
    if (table) snapshot.time_period = _normalize_time_period_label(snapshot.trade_time_text, *table);
    return snapshot;
}

std::vector<std::string> get_available_time_periods(BrowserSession& driver, const PeriodTable& table,
                                                     double timeout) {
    std::set<std::string> labels;
    try {
        // Labels are collected as a trimmed set first, so that rows can be matched below by key or
        // by label whatever order the page uses.
        for (const std::string& label : available_timeframe_labels(driver, timeout)) {
            labels.insert(trimmed_text(label));
        }
    } catch (const BrowserSessionError& error) {
        // Each handler passes the caught exception on as the cause, so the browser's own error is
        // not lost behind the message. The general BrowserAutomationError handler stays last,
        // because the first matching handler is the one that runs.
        throw VarnixRuntimeError(std::string("Browser session ended while reading available trade times: ") +
                                     error.what(),
                                 false, std::nullopt, std::current_exception());
    } catch (const BrowserTimeoutError&) {
        throw VarnixRuntimeError(TRADE_TIMES_NOT_READ_IN_TIME, false, std::nullopt,
                                 std::current_exception());
    } catch (const BrowserAutomationError&) {
        throw VarnixRuntimeError("Unable to read available trade times from Varnix.", false, std::nullopt,
                                 std::current_exception());
    }
    // The answer follows the table's order, not the page's, and leaves out labels the table does
    // not know. An empty list therefore means that no known period is offered.
    std::vector<std::string> available;
    for (const auto& [key, label] : table) {
        if (labels.contains(trimmed_text(key)) || labels.contains(trimmed_text(label))) available.push_back(key);
    }
    return available;
}

// Judges a custom length by the standard periods the current pair offers: it must lie between the
// shortest and the longest, both included. With S30 to H1 offered the range is 30 to 3600 seconds,
// so "00:02:00" with 120 passes and "00:00:10" does not.
bool _is_custom_time_supported_for_current_pair(BrowserSession& driver, const PeriodTable& table) {
    const auto custom = _get_time_period_duration_seconds(CUSTOM_TIME_PERIOD_KEY, table);
    if (!custom) return false;
    const PeriodTable& standard = standard_time_periods();
    // The range is measured on the standard table, not on the caller's, so the custom row cannot
    // widen its own limits.
    const std::vector<std::string> offered = get_available_time_periods(driver, standard);
    if (offered.empty()) return false;
    int shortest = std::numeric_limits<int>::max();
    int longest = 0;
    for (const std::string& key : offered) {
        // Each offered key is a row of the standard table and all labels there parse, so the
        // optional holds a value. A new row with an unreadable label would break this.
        const int seconds = *_get_time_period_duration_seconds(key, standard);
        shortest = std::min(shortest, seconds);
        longest = std::max(longest, seconds);
    }
    return *custom >= shortest && *custom <= longest;
}

std::optional<std::string> _select_timeframe_by_period(BrowserSession& driver, const std::string& key,
                                                       const PeriodTable& table) {
    // The page reports which of the accepted labels it clicked, and that label is mapped back to a
    // key. The result is empty when nothing was clicked or when the table does not know the label.
    const auto clicked = select_timeframe_label(driver, accepted_labels(key, table));
    if (!clicked) return std::nullopt;
    return _normalize_time_period_label(*clicked, table);
}

bool _select_timeframe_if_available_for_current_pair(BrowserSession& driver, const std::string& key,
                                                     const std::optional<PeriodTable>& table) {
    const PeriodTable& used = table ? *table : standard_time_periods();
    // For a custom period this only checks the range and clicks nothing; the caller still has to
    // call set_manual_trade_time. A standard period is selected on the page by the line below.
    if (is_custom_time_period(key)) return _is_custom_time_supported_for_current_pair(driver, used);
    return _select_timeframe_by_period(driver, key, used).has_value();
}

bool _is_timeframe_available_for_current_pair(BrowserSession& driver, const std::string& key,
                                              const std::optional<PeriodTable>& table) {
    // The answer comes from the selecting function, so for a standard period true also means that
    // the period has just been clicked on the page.
    return _select_timeframe_if_available_for_current_pair(driver, key, table);
}

std::pair<std::optional<double>, std::set<std::string>> _switch_pair_by_percent_and_timeframe(
    BrowserSession& driver, double target_percent, const std::string& period_key, const PeriodTable& table,
    const PairSwitchOptions& options) {
    std::set<std::string> attempted;
    while (true) {
        AssetMatchOptions match;
        match.look_for_lower = options.look_for_lower;
        match.minimum_percent = options.minimum_percent;
        // The exclusions are rebuilt on each pass from the caller's set and the assets tried so
        // far. This is what moves the search forward and brings it to an end.
        std::set<std::string> skipped = options.excluded_labels;
        skipped.insert(attempted.begin(), attempted.end());
        match.excluded_labels = std::move(skipped);
        // A failure of the selection itself ends the search.
        const auto selected = select_first_matching_asset_by_percent(driver, target_percent, match);
        if (!selected) return {std::nullopt, attempted};
        // Recorded before the checks, so an asset whose payout cannot be read is not selected
        // again.
        attempted.insert(*selected);
        try {
            // The payout is read after the selection, so the figure judged is the one the page now
            // shows as current.
            const double payout = current_percent_decimal(driver);
            const bool same = _is_same_percent(payout, target_percent);
            if (!options.look_for_lower && !options.minimum_percent && !same) continue;
            if (options.minimum_percent && payout < target_percent && !same) continue;
            if (options.look_for_lower && (payout >= target_percent || same)) continue;
            // The period comes last because checking it may click on the page, which is not wanted
            // for an asset whose payout already ruled it out.
            if (_select_timeframe_if_available_for_current_pair(driver, period_key, table)) {
                return {payout, attempted};
            }
        } catch (const BrowserAutomationError&) {
            // This asset is rejected; the search goes on.
        }
    }
}

std::string set_manual_trade_time(BrowserSession& driver, const std::string& time_text) {
    const std::string wanted = trimmed_text(time_text);
    // The comparison is on text, so a time the page already shows needs no clicks. The same format
    // is required at the end: "0:1:0" does not equal "00:01:00" although both are one minute.
    if (current_trade_time_text(driver) == wanted) return wanted;
    const std::vector<int> parts = _time_string_to_parts(wanted);
    const PeriodTable& standard = standard_time_periods();
    // The controls are entered from the offered standard period closest to the wanted time. For
    // "00:00:40" with S30 and M1 offered the distances are 10 and 20 seconds, so S30 is the start.
    const auto start = _get_nearest_available_time_period(_time_string_to_seconds(wanted),
                                                          get_available_time_periods(driver, standard), standard);
    if (!start) {
        throw VarnixRuntimeError("No supported Varnix time frames are currently available for the selected pair.");
    }
    // Success is checked twice: the controls must report the requested parts, and the page must
    // then show the wanted text. The second check catches a value that was entered but not kept.
    if (set_manual_time_parts(driver, parts, accepted_labels(*start, standard)) != parts) {
        throw VarnixRuntimeError("Failed to set the requested custom trade time through the Varnix time controls.");
    }
    if (current_trade_time_text(driver) != wanted) {
        throw VarnixRuntimeError("Failed to set the requested custom trade time. Varnix kept a different time value.");
    }
    return wanted;
}

// Settles which period is in force and returns its key, or nothing when no offered period has a
// readable duration. A custom default and a standard default take separate paths. Both try the
// current pair first, ask before changing the pair, and fall back to the shortest offered period.
std::optional<std::string> trade_time_checker(BrowserSession& driver, const PayoutDecisionDialogs& dialogs,
                                              const TradeTimeRequest& request) {
    const PeriodTable& table = request.table;
    const std::string page_text =
        trimmed_text(request.current_time_text ? *request.current_time_text : current_trade_time_text(driver));
    // A missing dialog counts as a refusal, so the pair is never changed here without a
    // confirmation.
    const auto confirm = [&] { return dialogs.confirm_asset_change ? dialogs.confirm_asset_change() : false; };

    if (is_custom_time_period(request.default_period)) {
        const std::string custom_label = trimmed_text(label_of(CUSTOM_TIME_PERIOD_KEY, table).value_or(""));
        // A fallback an earlier pass chose is kept while the page shows it.
        if (request.current_period && !is_custom_time_period(*request.current_period) &&
            table_has(table, *request.current_period) &&
            _normalize_time_period_label(page_text, without_custom(table)) == request.current_period) {
            // The lookup above leaves out the custom row. Otherwise a custom label equal to a
            // standard one could answer first, and the fallback would not be recognised.
            return request.current_period;
        }
        // An empty custom label means the table has no custom row; without this test it could
        // equal an empty page text.
        if (!custom_label.empty() && page_text == custom_label) return std::string(CUSTOM_TIME_PERIOD_KEY);
        // The current pair is tried before the question, so the user is asked only when its range
        // cannot hold the custom time.
        if (_is_custom_time_supported_for_current_pair(driver, table)) {
            set_manual_trade_time(driver, custom_label);
            return std::string(CUSTOM_TIME_PERIOD_KEY);
        }
        if (confirm()) {
            const auto [matched, attempted] = _switch_pair_by_percent_and_timeframe(
                driver, current_percent_decimal(driver), CUSTOM_TIME_PERIOD_KEY, table);
            if (matched) {
                // The switch only checked that the new pair's range covers the custom time, so the
                // time itself still has to be set.
                set_manual_trade_time(driver, custom_label);
                return std::string(CUSTOM_TIME_PERIOD_KEY);
            }
        }
        // The custom row is taken out before the fallback is chosen, so the shortest period found
        // here is one that can be clicked.
        const PeriodTable standard = without_custom(table);
        const auto shortest = shortest_period(get_available_time_periods(driver, standard), standard);
        if (!shortest) return std::nullopt;
        return select_or_keep(driver, *shortest, standard);
    }

    // A period from an earlier pass takes precedence over the default while the table still has
    // it. If the table has lost that key, the default takes over.
    const std::string target =
        request.current_period && table_has(table, *request.current_period) ? *request.current_period
                                                                             : request.default_period;
    const auto page_period =
        request.current_page_period ? request.current_page_period : _normalize_time_period_label(page_text, table);
    // Returning here saves reading the list of offered periods from the page.
    if (page_period == target) return target;
    const std::vector<std::string> available =
        request.available_periods ? *request.available_periods : get_available_time_periods(driver, table);
    const auto offered = [&](const std::string& key) {
        return std::find(available.begin(), available.end(), key) != available.end();
    };
    if (offered(target)) return select_or_keep(driver, target, table);
    // When the target is not offered, the default comes next, before the user is asked. With
    // target M5, default M1 and only S30 and M1 offered, M1 is selected and the pair stays.
    if (target != request.default_period && offered(request.default_period)) {
        return select_or_keep(driver, request.default_period, table);
    }
    if (confirm()) {
        const auto [matched, attempted] =
            _switch_pair_by_percent_and_timeframe(driver, current_percent_decimal(driver), target, table);
        // A standard target was already selected while the switch checked the new pair, so no
        // further click is needed.
        if (matched) return target;
    }
    const auto shortest = shortest_period(available, table);
    if (!shortest) return std::nullopt;
    return select_or_keep(driver, *shortest, table);
}

bool trade_percentage_checker(BrowserSession& driver, double payout, std::optional<double> current_payout) {
    // The page is read only when the caller has no payout at hand.
    return _is_same_percent(current_payout ? *current_payout : current_percent_decimal(driver), payout);
}

double return_highest_percentage(BrowserSession& driver, std::optional<double> target_payout, bool warn) {
    select_top_pair(driver, target_payout, TRADE_CONFIGURATION_TIMEOUT, warn);
    // The payout comes from the page after the selection and is not compared with target_payout
    // here, so the caller has to judge whether it is high enough.
    return current_percent_decimal(driver);
}

namespace {

// One automatic switch for the check's threshold, skipping what earlier switches of the check tried.
std::pair<std::optional<double>, std::set<std::string>> automatic_switch(BrowserSession& driver,
                                                                        const PayoutCheckRequest& request,
                                                                        double threshold,
                                                                        const std::set<std::string>& excluded) {
    return _switch_pair_by_percent_and_timeframe(driver, threshold, request.default_period, request.table,
                                                 PairSwitchOptions{false, true, excluded});
}

// Handles a low payout without asking. It reports the original asset and the payout found, if any;
// the sync then reads the page again and decides whether the switch qualifies.
PayoutCheckOutcome automatic_asset_switch(BrowserSession& driver, const PayoutCheckRequest& request, double threshold,
                                          double payout) {
    TradeSessionPayoutState* gate = request.payout_gate;
    const std::optional<std::string> asset = request.snapshot ? request.snapshot->asset() : std::nullopt;
    if (gate) {
        // Recorded before the switch, so the attempt leaves a trace even when the search throws.
        gate->record("payout_automatic_asset_switch_started", Json{{"original_asset", json_or_null(asset)},
                                                                   {"observed_payout", payout},
                                                                   {"accepted_threshold", threshold},
                                                                   {"handling_mode", "automatic_asset_switch"}});
    }
    // The empty exclusion set makes this a single, complete search; no earlier attempt is carried
    // into it.
    const auto [matched, attempted] = automatic_switch(driver, request, threshold, {});
    if (gate) {
        // Even a found candidate is logged with the gate closed, because the gate is qualified
        // only at the end of the sync.
        gate->record("payout_automatic_asset_switch_attempted",
                     Json{{"original_asset", json_or_null(asset)},
                          {"observed_payout", payout},
                          {"accepted_threshold", threshold},
                          {"attempted_assets", Json(std::vector<std::string>(attempted.begin(), attempted.end()))},
                          {"qualification_result", matched ? "candidate_selected" : "failed"},
                          {"final_payout_gate_state", "closed"},
                          {"handling_mode", "automatic_asset_switch"}});
    }
    PayoutCheckOutcome outcome;
    outcome.automatic_switch = AutomaticAssetSwitchResult{asset, matched};
    return outcome;
}

std::string continuing_text(double payout) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "Continuing on the current asset at %.2f%%; this is now the session payout threshold.",
                  payout * 100.0);
    return line;
}

// A Continue the page overtook: the threshold did not change, and the question comes back.
std::string payout_fell_text(std::optional<double> now, double decided, double threshold) {
    char line[256];
    if (now) {
        std::snprintf(line, sizeof line,
                      "The payout fell to %.2f%% while you answered (you chose to continue at %.2f%%); the session "
                      "payout threshold stays %.2f%%; the question comes again at the new payout.",
                      *now * 100.0, decided * 100.0, threshold * 100.0);
    } else {
        std::snprintf(line, sizeof line,
                      "The payout could not be read after you chose to continue at %.2f%%; the session payout "
                      "threshold stays %.2f%% and the payout is checked again.",
                      decided * 100.0, threshold * 100.0);
    }
    return line;
}

// This helper and the two below each fill one member of the outcome and leave the rest empty. The
// sync finds out what happened by testing which member is set, so an outcome with two of them
// would be read as only the first one tested.
PayoutCheckOutcome payout_outcome(double payout) {
    PayoutCheckOutcome outcome;
    outcome.payout = payout;
    return outcome;
}

PayoutCheckOutcome decision_outcome(PayoutDecisionResult result) {
    PayoutCheckOutcome outcome;
    outcome.decision = std::move(result);
    return outcome;
}

PayoutCheckOutcome bare_outcome(PayoutDecision decision) {
    PayoutCheckOutcome outcome;
    outcome.bare_decision = decision;
    return outcome;
}

}  // namespace

// Repeats until there is a payout to go on with or a decision to hand back. With a gate, decisions
// return as results that the sync must settle; without one, they return as a payout, a bare
// decision or an exception. Choices that lead to neither go round the loop again.
PayoutCheckOutcome set_percentage(BrowserSession& driver, const PayoutDecisionDialogs& dialogs,
                                  const PayoutCheckRequest& request) {
    const double threshold = request.payout_threshold ? *request.payout_threshold : request.default_payout;
    TradeSessionPayoutState* gate = request.payout_gate;
    std::set<std::string> excluded;
    // The caller's reading serves the first pass. Branches that may have changed the page or taken
    // time reset it, which forces a new read on the next pass.
    std::optional<double> known = request.current_payout;
    while (true) {
        const double payout = known ? *known : current_percent_decimal(driver);
        known = payout;
        // A payout equal to the threshold is enough: 0.80 passes against 0.80, and nothing is
        // written to the gate.
        if (payout >= threshold) return payout_outcome(payout);

        const std::optional<std::string> asset = request.snapshot ? request.snapshot->asset() : std::nullopt;
        std::optional<PayoutDecisionContext> context;
        // The context ties a later decision to the asset and the payout seen now. The checks with
        // owns() use it to notice that the decision has been overtaken.
        if (gate) context = gate->new_context(asset, payout);
        const char* mode = request.percentage_change_enabled ? "dialog" : "automatic_asset_switch";
        if (gate) {
            // The gate is blocked before the question is put, so it does not stay qualified from
            // an earlier check while the user is deciding.
            gate->block("payout_below_accepted_threshold", Json{{"asset", json_or_null(asset)},
                                                                {"observed_payout", payout},
                                                                {"accepted_threshold", threshold},
                                                                {"handling_mode", mode}});
            gate->record("payout_warning_required", Json{{"asset", json_or_null(asset)},
                                                         {"observed_payout", payout},
                                                         {"configured_threshold", gate->configured_threshold},
                                                         {"accepted_threshold", threshold},
                                                         {"handling_mode", mode}});
        }
        // This leaves before an episode is opened, since there is no question another caller could
        // wait on.
        if (!request.percentage_change_enabled) return automatic_asset_switch(driver, request, threshold, payout);

        std::shared_ptr<PayoutDecisionEpisode> episode;
        if (gate) {
            // created tells whether this call opened the episode. If not, the call must not open a
            // second dialog; it waits for the answer of the one that did.
            auto [opened, created] = gate->begin_episode(*context);
            episode = opened;
            if (!created) {
                // Another caller is answering this very check: its answer is ours.
                episode->wait();
                return decision_outcome(episode_outcome(*episode));
            }
        }
        // Closes the episode and returns the same result to this caller. It needs a gate and an
        // open episode, so each use is guarded by a gate check. Returning without it would leave
        // other callers waiting in wait().
        const auto finish = [&](PayoutDecisionResult result) {
            gate->finish_episode(episode, result);
            return decision_outcome(std::move(result));
        };
        // A Stop given before the question opens: the session ends, nothing is asked. (A Stop
        // that comes later ends the open episode, and the question with it.)
        if (request.stop_requested && request.stop_requested()) {
            if (!gate) return bare_outcome(PayoutDecision::CANCEL);
            return finish(decision_result(PayoutDecision::INVALIDATED, *context, "lifecycle", std::nullopt,
                                          "canonical_stop_requested"));
        }

        // 6. The choice: remembered, or the dialog's.
        int option = 0;
        std::string source = "manual";
        bool automatic = false;
        const SavedUserChoice remembered = saved_user_choice();
        // The flag and a stored choice are both needed; otherwise the dialog is shown. A
        // remembered choice counts as automatic, which skips the confirmation of an asset switch
        // below.
        if (remembered.remember && remembered.choice) {
            option = *remembered.choice;
            source = "remembered";
            automatic = true;
        } else {
            if (!dialogs.prompt_percentage_change_choice) {
                throw VarnixRuntimeError("The payout decision dialog is not available.");
            }
            const PayoutPromptResult prompt = dialogs.prompt_percentage_change_choice(threshold, gate, context);
            source = prompt.source;
            // A dialog that ran out of time is treated like a remembered choice, because no user
            // is there to confirm or to pick another asset.
            automatic = prompt.source == "timeout";
            if (prompt.percentage_returned) {
                // The payout came back while the dialog was open. The page is read again, as the
                // known figure is still the low one.
                const double recovered = current_percent_decimal(driver);
                if (!gate) return payout_outcome(recovered);
                return finish(decision_result(PayoutDecision::RECOVERED, *context, source, recovered));
            }
            option = std::get<0>(prompt.legacy_view());
            if (prompt.decision == PayoutDecision::INVALIDATED) option = 0;
        }

        // 7. A decision that lost its meaning meanwhile.
        if (gate && (episode->done() || !gate->owns(*context))) return decision_outcome(episode_outcome(*episode));

        // With a gate, the check above found the episode still open and the context still current,
        // so the choice may now be acted on.
        const PayoutDecision decision = payout_decision_from_option(option);
        switch (decision) {
            case PayoutDecision::SWITCH_ASSET: {
                // A user who chose to switch confirms it and picks the asset personally; an
                // automatic choice searches for a pair right here.
                if (!automatic) {
                    const bool confirmed = dialogs.confirm_asset_change ? dialogs.confirm_asset_change() : false;
                    if (!confirmed) {
                        if (gate) {
                            // With a gate a refused confirmation ends the check as a cancel.
                            // Without one, the question is put again after a new reading.
                            return finish(decision_result(PayoutDecision::CANCEL, *context, "manual", std::nullopt,
                                                          "asset_switch_cancelled"));
                        }
                        known.reset();
                        continue;
                    }
                    if (gate) return finish(decision_result(PayoutDecision::SWITCH_ASSET, *context, source));
                    // Without a gate the request leaves as an exception from here. With a gate the
                    // sync throws the same exception once it has settled the decision.
                    throw ManualAssetChangeRequested();
                }
                const auto [matched, attempted] = automatic_switch(driver, request, threshold, excluded);
                // Assets tried in this pass are skipped in later passes of the same check, so a
                // repeated switch looks only at pairs not yet tried.
                excluded.insert(attempted.begin(), attempted.end());
                // The episode is closed with the switch actually made, so no later check waits on it.
                if (gate) {
                    gate->finish_episode(episode,
                                         decision_result(PayoutDecision::SWITCH_ASSET, *context, source, matched,
                                                         matched ? std::nullopt
                                                                 : std::optional<std::string>("no_qualifying_pair")));
                }
                if (matched) return payout_outcome(*matched);
                if (dialogs.show_error) dialogs.show_error("No Qualifying Pair Found", no_qualifying_pair_text(threshold));
                // The failed search has selected other assets on the way, so the old payout may no
                // longer belong to the pair on the page.
                known.reset();
                continue;
            }
            case PayoutDecision::WAIT: {
                if (gate) gate->record("payout_wait_selected", with_payout_evidence(Json{{"source", source}}, *context));
                // The dialog waits against the threshold in force and returns true when it was
                // reached. A missing dialog counts as a wait that was not completed.
                const bool recovered_wait = dialogs.check_percentage_until_target
                                                ? dialogs.check_percentage_until_target(threshold, gate, context)
                                                : false;
                if (recovered_wait) {
                    // The dialog reports only that the target was reached, so the actual payout is
                    // read from the page.
                    const double recovered = current_percent_decimal(driver);
                    if (!gate) return payout_outcome(recovered);
                    gate->record("payout_wait_completed",
                                 with_payout_evidence(Json{{"recovered_payout", recovered}}, *context));
                    return finish(decision_result(PayoutDecision::RECOVERED, *context, source, recovered));
                }
                if (gate) {
                    gate->record("payout_wait_cancelled", context->evidence());
                    // A cancelled wait ends the check when there is a gate. Without a gate it
                    // leads back to the question with a new reading.
                    return finish(
                        decision_result(PayoutDecision::CANCEL, *context, "manual", std::nullopt, "wait_cancelled"));
                }
                known.reset();
                continue;
            }
            case PayoutDecision::CONTINUE: {
                // With a gate the sync says it once the lower threshold is in force, not before.
                if (gate) return finish(decision_result(PayoutDecision::CONTINUE, *context, source, payout));
                // Without a gate no threshold is lowered here; the caller just gets the payout it
                // may go on with.
                write_log(request.log, continuing_text(payout));
                return payout_outcome(payout);
            }
            case PayoutDecision::STOP:
                if (gate) return finish(decision_result(PayoutDecision::STOP, *context, source));
                return bare_outcome(PayoutDecision::STOP);
            case PayoutDecision::CANCEL:
                if (gate) {
                    return finish(
                        decision_result(PayoutDecision::CANCEL, *context, "manual", std::nullopt, "window_closed"));
                }
                return bare_outcome(PayoutDecision::CANCEL);
            default:
                // No selection: ask again. The open episode is set aside as invalidated first.
                if (gate) gate->finish_episode(episode, decision_result(PayoutDecision::INVALIDATED, *context, source));
                // known keeps its value, so the question returns for the same payout without
                // another page read.
                continue;
        }
    }
}

namespace {

TradeConfigurationSyncResult sync_status(ConfigurationSyncStatus status, TradeConfigurationSnapshot state,
                                         std::optional<PayoutDecisionResult> decision = std::nullopt) {
    TradeConfigurationSyncResult result;
    result.status = status;
    result.state = std::move(state);
    result.decision = std::move(decision);
    return result;
}

// The sync's answer to a decision of the payout check; nothing when it goes on with a payout.
std::optional<TradeConfigurationSyncResult> settle_decision(BrowserSession& driver,
                                                            const TradeConfigurationSyncRequest& request,
                                                            const PayoutDecisionResult& decision,
                                                            TradeConfigurationSnapshot& snapshot,
                                                            std::optional<double>& resolved) {
    // Returns a result when the decision ends the sync. Otherwise it returns nothing and leaves
    // the payout to go on with in resolved. The snapshot is updated in place, so the caller goes
    // on with the newer reading.
    TradeSessionPayoutState* gate = request.payout_gate;
    const PayoutDecisionContext& context = decision.context;
    // A decision counts only while the gate still owns its context. One made for an earlier check
    // is reported as stale, with no effect on the threshold.
    if (!gate || !gate->owns(context)) {
        if (gate) gate->block("stale_decision", context.evidence());
        return sync_status(ConfigurationSyncStatus::STALE, snapshot, decision);
    }
    // The page may have moved on while the question was open, so it is read again. The two
    // exceptions need no fresh reading: one ends as cancelled, the other as a request for a new
    // asset.
    if (decision.decision != PayoutDecision::INVALIDATED && decision.decision != PayoutDecision::SWITCH_ASSET) {
        TradeConfigurationSnapshot fresh = read_trade_configuration_state(driver, request.table);
        // An answer given for one asset must not be applied to another, so a changed pair makes
        // the decision stale.
        if (fresh.asset() != context.asset) {
            gate->block("decision_asset_changed", with_payout_evidence(Json{{"expected_asset", json_or_null(context.asset)},
                                                                            {"current_asset", json_or_null(fresh.asset())}},
                                                                context));
            return sync_status(ConfigurationSyncStatus::STALE, fresh, decision);
        }
        snapshot = fresh;
    }
    switch (decision.decision) {
        case PayoutDecision::STOP:
            gate->block("stop_requested", context.evidence());
            return sync_status(ConfigurationSyncStatus::STOP_REQUESTED, snapshot, decision);
        case PayoutDecision::CANCEL:
        case PayoutDecision::INVALIDATED:
            // The logged reason is the specific one when there is one, such as "wait_cancelled",
            // and otherwise the name of the decision.
            gate->block(decision.reason.value_or(std::string(payout_decision_value(decision.decision))),
                        context.evidence());
            return sync_status(ConfigurationSyncStatus::CANCELLED, snapshot, decision);
        case PayoutDecision::SWITCH_ASSET:
            gate->block("asset_switch_requested", context.evidence());
            // This leaves the sync as an exception, not as a status, so callers need a handler for
            // it besides checking the result.
            throw ManualAssetChangeRequested();
        case PayoutDecision::CONTINUE: {
            const double decided = decision.observed_payout.value_or(context.observed_payout);
            // The user agreed to the payout seen then, not to a lower one. With 0.78 decided, a
            // page at 0.79 goes on and a page at 0.76 is stale; an unreadable payout is treated
            // like a fall.
            if (!snapshot.trade_percent || *snapshot.trade_percent < decided) {
                gate->block("payout_fell_during_decision",
                            Json{{"observed_payout", json_or_null(snapshot.trade_percent)}, {"decision_payout", decided}});
                write_log(request.log, payout_fell_text(snapshot.trade_percent, decided, gate->accepted_threshold()));
                auto result = sync_status(ConfigurationSyncStatus::STALE, snapshot, decision);
                result.reason = "payout_fell_during_decision";
                return result;
            }
            // This comes after the check for a fallen payout because it changes the threshold in
            // force, which has to stay as it was when the answer was overtaken.
            if (!gate->accept_lower(context)) {
                gate->block("stale_continue_decision");
                return sync_status(ConfigurationSyncStatus::STALE, snapshot, decision);
            }
            write_log(request.log, continuing_text(decided));
            // The payout agreed to is handed on, even if the page now shows a higher one.
            resolved = decided;
            return std::nullopt;
        }
        case PayoutDecision::RECOVERED:
        case PayoutDecision::WAIT:
            resolved = decision.observed_payout;
            // A recovery without a payout gives the sync no figure to go on with, so it counts as
            // a failure.
            if (!resolved) return sync_status(ConfigurationSyncStatus::TECHNICAL_FAILURE, snapshot, decision);
            return std::nullopt;
    }
    // Each decision named above leaves the switch by itself; this line covers a value outside
    // those cases.
    return sync_status(ConfigurationSyncStatus::TECHNICAL_FAILURE, snapshot, decision);
}

}  // namespace

TradeConfigurationSyncResult sync_trade_configuration(BrowserSession& driver, const PayoutDecisionDialogs& dialogs,
                                                      const TradeConfigurationSyncRequest& request) {
    TradeSessionPayoutState* gate = request.payout_gate;
    const double threshold = request.payout_threshold ? *request.payout_threshold : request.default_payout;
    // With a gate its accepted threshold is used and the request's is ignored, because a Continue
    // earlier in the session may have lowered it.
    const double active_threshold = gate ? gate->accepted_threshold() : threshold;

    TradeConfigurationSnapshot snapshot = read_trade_configuration_state(driver, request.table);
    std::optional<double> resolved;
    std::optional<std::string> time_text = snapshot.trade_time_text;
    std::optional<std::string> page_period = snapshot.time_period;
    std::optional<AutomaticAssetSwitchResult> switched;
    std::optional<PayoutDecisionResult> decided;

    // The quick path: a readable payout at or above the threshold needs no question and no second
    // read. A missing payout takes the check below, like a low one.
    if (snapshot.trade_percent && *snapshot.trade_percent >= active_threshold) {
        // When the page's payout equals the caller's within the tolerance, the caller's own figure
        // is kept, so tiny differences do not show up as a change.
        resolved = request.current_trade_payout && _is_same_percent(*snapshot.trade_percent, *request.current_trade_payout)
                       ? *request.current_trade_payout
                       : *snapshot.trade_percent;
    } else {
        PayoutCheckOutcome outcome;
        // This plan selects the top pair for the default payout and asks the user nothing; whether
        // the result is enough is judged at the gate further down.
        if (request.bot_plan == "sova") {
            // A wait for a pair paying the default payout says so once, not at each look.
            const bool warn = gate ? gate->take_pair_search_warning() : true;
            outcome.payout = return_highest_percentage(driver, request.default_payout, warn);
        } else {
            PayoutCheckRequest check;
            check.default_payout = request.default_payout;
            check.default_period = request.default_period;
            // Passing the reading along saves set_percentage a page read on its first pass. If it
            // is empty, the payout is read there.
            check.current_payout = snapshot.trade_percent;
            check.table = request.table;
            // This is the threshold in force, not the one requested, so the check and the gate
            // judge by the same figure.
            check.payout_threshold = active_threshold;
            check.payout_gate = gate;
            check.snapshot = snapshot;
            check.percentage_change_enabled = request.percentage_change_enabled;
            check.log = request.log;
            check.stop_requested = request.stop_requested;
            outcome = set_percentage(driver, dialogs, check);
        }
        if (outcome.automatic_switch) {
            // The search found no pair that fits both payout and period, so there is nothing to
            // check on the page and the sync ends here.
            if (!outcome.automatic_switch->matched_payout) {
                return sync_status(ConfigurationSyncStatus::TECHNICAL_FAILURE, snapshot);
            }
            switched = outcome.automatic_switch;
            resolved = switched->matched_payout;
        } else if (outcome.decision) {
            // A returned result ends the sync. Otherwise resolved holds the payout agreed to or
            // recovered, and the decision is kept for the final result.
            if (auto settled = settle_decision(driver, request, *outcome.decision, snapshot, resolved)) return *settled;
            decided = outcome.decision;
        } else if (outcome.bare_decision) {
            auto result = sync_status(*outcome.bare_decision == PayoutDecision::STOP ? ConfigurationSyncStatus::STOP_REQUESTED
                                                                                   : ConfigurationSyncStatus::CANCELLED,
                                      snapshot);
            result.bare_decision = outcome.bare_decision;
            return result;
        } else if (!outcome.payout) {
            return sync_status(ConfigurationSyncStatus::TECHNICAL_FAILURE, snapshot);
        } else {
            resolved = outcome.payout;
        }

        // 5. A fresh look at the page after the payout check.
        snapshot = read_trade_configuration_state(driver, request.table);
        // The fresh payout replaces the one from the check; the earlier figure is kept only when
        // the page gives none.
        resolved = snapshot.trade_percent ? snapshot.trade_percent : resolved;
        // The pair may have changed, and the expiry with it, so both time values are taken from
        // the new reading. With the old ones the expiry step could take a period for set that the
        // page no longer shows.
        time_text = snapshot.trade_time_text;
        page_period = snapshot.time_period;
        if (switched && gate) {
            const double accepted = gate->accepted_threshold();
            // The search's own success is not enough: the page must show a different asset with a
            // readable payout at or above the accepted threshold. With 0.85 accepted, a new pair
            // that has slipped to 0.84 fails.
            const bool qualified = snapshot.asset() != switched->original_asset && snapshot.trade_percent &&
                                   *snapshot.trade_percent >= accepted;
            gate->record("payout_automatic_asset_switch_completed",
                         Json{{"original_asset", json_or_null(switched->original_asset)},
                              {"replacement_asset", json_or_null(snapshot.asset())},
                              {"replacement_payout", json_or_null(snapshot.trade_percent)},
                              {"accepted_threshold", accepted},
                              {"qualification_result", qualified ? "qualified" : "failed"},
                              {"final_payout_gate_state", "closed"},
                              {"handling_mode", "automatic_asset_switch"}});
            if (!qualified) {
                gate->block("automatic_asset_switch_not_qualified",
                            Json{{"original_asset", json_or_null(switched->original_asset)},
                                 {"replacement_asset", json_or_null(snapshot.asset())},
                                 {"observed_payout", json_or_null(snapshot.trade_percent)},
                                 {"accepted_threshold", accepted}});
                return sync_status(ConfigurationSyncStatus::STALE, snapshot);
            }
        }
    }

    // 6. The expiry.
    TradeTimeRequest time_request;
    time_request.default_period = request.default_period;
    time_request.current_period = request.current_period;
    time_request.table = request.table;
    // The text and the period from the last reading are handed over, so the expiry step does not
    // have to read the time again.
    time_request.current_time_text = time_text;
    time_request.current_page_period = page_period;
    const auto period = trade_time_checker(driver, dialogs, time_request);
    // Without a settled expiry the gate must not be qualified, so this return comes before the
    // gate step.
    if (!period) {
        if (gate) gate->block("time_period_unresolved");
        auto failed = sync_status(ConfigurationSyncStatus::TECHNICAL_FAILURE, snapshot);
        failed.reason = "time_period_unresolved";
        return failed;
    }

    // 7. The gate.
    if (gate) {
        // Read again here because a Continue during this sync may have lowered it.
        const double accepted = gate->accepted_threshold();
        // This check also covers the paths that compared no threshold after their last reading,
        // such as the top-pair search.
        if (!snapshot.trade_percent || *snapshot.trade_percent < accepted) {
            gate->block("payout_below_accepted_threshold", Json{{"asset", json_or_null(snapshot.asset())},
                                                                {"observed_payout", json_or_null(snapshot.trade_percent)}});
            return sync_status(ConfigurationSyncStatus::STALE, snapshot);
        }
        // Qualifying comes last, when both payout and expiry are settled. It is tied to the asset
        // and the payout from the last reading.
        gate->qualify(snapshot.asset(), *snapshot.trade_percent);
        if (switched) {
            // Recorded only now, since the earlier events of an automatic switch still report the
            // gate as closed.
            gate->record("payout_automatic_asset_switch_gate_finalized",
                         Json{{"original_asset", json_or_null(switched->original_asset)},
                              {"replacement_asset", json_or_null(snapshot.asset())},
                              {"replacement_payout", json_or_null(snapshot.trade_percent)},
                              {"accepted_threshold", accepted},
                              {"qualification_result", "qualified"},
                              {"final_payout_gate_state", "qualified"},
                              {"handling_mode", "automatic_asset_switch"}});
        }
    }
    // decided is filled only when a payout decision let the sync go on. Without a gate no
    // threshold is compared at the end, so the status then rests on the payout step above.
    auto result = sync_status(ConfigurationSyncStatus::QUALIFIED, snapshot, decided);
    result.trade_percent = resolved;
    result.time_period = period;
    return result;
}

}  // namespace varnix
