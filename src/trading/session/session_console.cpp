/*
 * Builds the text an operator sees about a session and writes status and log lines to the standard
 * streams. The formatters keep no state and return strings. For orders left unrecorded at a
 * session's end, unrecorded_orders_lines splits them with order_past_open, then hands each group's
 * count, and the reasons of the expired ones, to the function that words its line. The current
 * time is passed in, so the split does not depend on a clock read here.
 */
#include "trading/session/session_console.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "foundation/values.hpp"

namespace varnix {

void console_session_status(const std::string& message) {
    // One write per line, so lines of two threads never interleave.
    std::cout << (CONSOLE_PREFIX + message + "\n") << std::flush;
}

void session_log(const char* level, const std::string& text) {
    std::cerr << ("varnix.session " + std::string(level) + " " + text + "\n") << std::flush;
}

namespace {
std::string count_text(std::int64_t count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}
}  // namespace

std::string format_duration_seconds(double seconds) {
    // Rounding comes before the unit is chosen, so 59.5 becomes 60 and reads "1 minute", not "60
    // seconds". A value that yields no integer counts as 0.
    const std::int64_t total = python_round_to_int(seconds).value_or(0);
    if (total < 60) return count_text(total, "second");
    if (total < 3600) {
        const auto remainder = total % 60;
        return count_text(total / 60, "minute") + (remainder ? " " + count_text(remainder, "second") : "");
    }
    // From an hour up, odd seconds are dropped: 7201 leaves 1 second, which is 0 whole minutes, so
    // the text is "2 hours".
    const auto minutes = (total % 3600) / 60;
    return count_text(total / 3600, "hour") + (minutes ? " " + count_text(minutes, "minute") : "");
}

std::string martingale_limit_text(double limit) {
    if (limit <= 0) return "Unlimited";
    char text[64];
    // %g drops trailing zeros, so 3.0 prints as "3"; large values turn to exponent form, 1234567
    // giving "1.23457e+06".
    std::snprintf(text, sizeof text, "%g", limit);
    return text;
}

std::string reason_title(const std::string& reason) {
    std::string out = reason;
    bool word_start = true;
    for (char& c : out) {
        if (c == '_') c = ' ';
        // The character functions are undefined for negative values, which a plain char can hold
        // for bytes above 127.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            c = static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
            word_start = false;
        } else {
            // Any non-letter starts a new word, a digit too: "a1b" becomes "A1B".
            word_start = true;
        }
    }
    return out;
}

std::string open_orders_not_recorded_line(std::size_t open_orders, LookedForBy by) {
    const bool one = open_orders == 1;
    // No full stop here, since both lines below put this text in brackets; its counterpart in
    // orders_not_proven_line ends the line and brings its own.
    const std::string where =
        by == LookedForBy::this_window
            ? std::string("this window goes on looking for ") + (one ? "it" : "them") +
                  " on the Closed list once the trading page answers; Start waits for " + (one ? "it" : "them")
            : std::string("looked for on the Closed list when a trading window next opens");
    if (one) {
        return "OPEN ORDER | 1 order was still open when the session ended; its result is not recorded yet (" + where +
               ").";
    }
    return "OPEN ORDERS | " + std::to_string(open_orders) +
           " orders were still open when the session ended; their results are not recorded yet (" + where + ").";
}

std::string orders_not_proven_line(std::size_t orders, const std::vector<std::string>& reasons, LookedForBy by) {
    std::vector<std::string> distinct;
    // The linear search keeps the reasons in first-seen order, which a sorted set would lose.
    for (const auto& reason : reasons)
        if (!reason.empty() && std::find(distinct.begin(), distinct.end(), reason) == distinct.end())
            distinct.push_back(reason);
    std::string why;
    for (const auto& reason : distinct) why += (why.empty() ? "" : "; ") + reason;
    if (why.empty()) why = "no proof of its result was recorded";
    const bool one = orders == 1;
    const std::string where =
        by == LookedForBy::this_window
            ? std::string("this window goes on looking for ") + (one ? "it" : "them") +
                  " on the Closed list once the trading page answers; Start waits for " + (one ? "it." : "them.")
            : std::string(one ? "it is" : "they are") + " looked for on the Closed list when a trading window next opens.";
    if (one) {
        return "ORDER NOT PROVEN | 1 order is no longer open, but its result is not proven (" + why + "); " + where;
    }
    return "ORDERS NOT PROVEN | " + std::to_string(orders) + " orders are no longer open, but their results are not proven (" +
           why + "); " + where;
}

bool order_past_open(const nlohmann::ordered_json& facts, UtcTime now) {
    // A completion without proof says nothing of the order's own state (the window may close
    // under an order of 90 minutes): only its expiry ends it, as the broker settles it then.
    if (!facts.is_object()) return false;
    const auto expiry = facts.find("expected_expiry");
    // The type check must come before get_ref, which throws on a value that is not a string. An
    // order without an expiry counts as open.
    if (expiry == facts.end() || !expiry->is_string()) return false;
    const auto at = parse_iso_datetime(expiry->get_ref<const std::string&>());
    // Text that cannot be parsed leaves the order open too; an expiry equal to now counts as past.
    return at && *at <= now;
}

std::vector<std::string> unrecorded_orders_lines(const std::vector<nlohmann::ordered_json>& orders, UtcTime now,
                                                 LookedForBy by) {
    std::size_t open = 0;
    std::size_t past = 0;
    std::vector<std::string> reasons;
    for (const auto& facts : orders) {
        if (!order_past_open(facts, now)) {
            ++open;
            continue;
        }
        ++past;
        const auto why = facts.is_object() ? facts.find("unresolved_reason") : facts.end();
        // An order without a reason adds an empty string, which orders_not_proven_line drops; the
        // order itself is still counted in past.
        reasons.push_back(why != facts.end() && why->is_string() ? why->get<std::string>() : std::string());
    }
    std::vector<std::string> lines;
    if (open > 0) lines.push_back(open_orders_not_recorded_line(open, by));
    if (past > 0) lines.push_back(orders_not_proven_line(past, reasons, by));
    return lines;
}

}  // namespace varnix
