// The first trade card of the Opened or Closed list, expanded and read in one in-page evaluation
// per poll. A header click toggles the card, so a poll that clicked a card still opening would
// close it again: the header is clicked once per call and again only when the card is still
// collapsed a grace period after the last click. The evaluation that clicks waits in the page for
// the details through that grace period (within the read's time), so a card that opens in it costs
// one evaluation, not one per poll. The cards further down the list are read the same way, several
// in one evaluation, each clicked once and waited for in turn. The only element ever clicked is the
// header.
#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

#include "browser/historyview/historyview.hpp"
#include "browser/historyview/historyview_internal.hpp"
#include "browser/sessionlink/element_routines.hpp"
#include "browser/sessionlink/page_bridge.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "page/selectors.hpp"
#include "resources/page_scripts.hpp"

namespace varnix::historyview {
namespace historyview_detail {

const std::string_view READ_EXPANDED_TRADE_CARD_SCRIPT = page_script("read_expanded_trade_card.js");

namespace {

// The navigation state of the requested tab and, only when it shows that tab active, the card
// program's first poll, in one evaluation: on the common road (the tab already showing) a card
// read costs one round trip. A poll that waits in the page for the details answers when they show
// (a promise); any other answers at once. arguments: the tab name and the navigation locators,
// then the card program's four.
const std::string& card_on_active_tab_program() {
    static const std::string program =
        std::string("const navigation = (function () {\n") + trade_history_navigation_state_script() +
        "\n}).apply(null, [arguments[0], arguments[1]]);\n"
        "if (!navigation || navigation.tab_active !== true) return {navigation: navigation, card: null};\n"
        "const card = (function () {\n" +
        std::string(READ_EXPANDED_TRADE_CARD_SCRIPT) +
        "\n}).apply(null, [arguments[2], arguments[3], arguments[4], arguments[5]]);\n"
        "if (card instanceof Promise) return card.then((read) => ({navigation: navigation, card: read}));\n"
        "return {navigation: navigation, card: card};";
    return program;
}

// The cards of the list from place arguments[3] on, at most arguments[4] of them, each read (and
// expanded) by the card program in turn, so a list whose cards open one at a time reads too:
// {card_count, cards}. arguments: the card program's locators, its settle wait and zone memo.
const std::string& cards_from_place_program() {
    static const std::string program =
        std::string("const sel = arguments[0] || {};\n"
                    "const settleMs = arguments[1];\n"
                    "let memo = arguments[2];\n"
                    "const from = arguments[3];\n"
                    "const text = sel.trade_card;\n"
                    "const xpath = text && (text.startsWith('(') || text.startsWith('/') || text.startsWith('./'));\n"
                    "const count = !text ? 0 : xpath ? document.evaluate(text, document, null,\n"
                    "  XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength : document.querySelectorAll(text).length;\n"
                    "const end = Math.min(count, from + arguments[4]);\n"
                    "const readAt = function () {\n") +
        std::string(READ_EXPANDED_TRADE_CARD_SCRIPT) +
        "\n};\n"
        "const cards = [];\n"
        "const next = (index) => {\n"
        "  if (index >= end) return {card_count: count, cards: cards};\n"
        "  return Promise.resolve(readAt.apply(null, [sel, true, settleMs, memo, index])).then((read) => {\n"
        "    if (read && read.browser_zone_memo) memo = read.browser_zone_memo;\n"
        "    cards.push(read);\n"
        "    return next(index + 1);\n"
        "  });\n"
        "};\n"
        "return next(from);";
    return program;
}

// The time-zone memo of the last card read (see the card program): handed back on the next read,
// which reuses its name only while the zone it sees afresh is the same one. One for the process:
// a read in another zone simply makes a new one.
class ZoneMemo {
public:
    Json get() const {
        std::lock_guard lock(mutex_);
        return memo_;
    }
    void set(Json memo) {
        std::lock_guard lock(mutex_);
        memo_ = std::move(memo);
    }

private:
    mutable std::mutex mutex_;
    Json memo_ = nullptr;
};

ZoneMemo& zone_memo() {
    static ZoneMemo memo;
    return memo;
}

constexpr const char* INVALID_TAB_MESSAGE = "Trade-card evidence requires the Opened or Closed tab.";

// Any of these not null makes an acquired card readable (an empty text counts).
constexpr const char* READABLE_FIELDS[] = {"asset",     "direction",    "stake",        "payout_percent",
                                           "displayed_payout", "displayed_profit", "open_time", "closing_time",
                                           "timeframe", "order_id"};
constexpr const char* BROKER_CLOCK_FIELDS[] = {"broker_page_clock", "broker_page_clock_zone",
                                               "broker_page_clock_diagnostics"};

std::string card_timeout_message(const std::string& tab, bool card_present) {
    return card_present ? "Timed out waiting for the " + tab + " trade card to expand."
                        : "Timed out waiting for an " + tab + " trade card.";
}

// Keys of `record` moved over `target`; keys already there keep their place.
void merge(Json& target, Json&& record) {
    if (!record.is_object()) return;
    for (auto& [key, value] : record.items()) target[key] = std::move(value);
}

// The card of a program's answer: "tab" first, then the keys the program read.
Json card_with_tab(const std::string& tab, Json&& state) {
    Json card = object_with_room(state.size() + 1);
    card["tab"] = tab;
    merge(card, std::move(state));
    return card;
}

// Takes the reader's own keys out of a card program's answer: its wait for the details after its
// click, counted as the polls it stands in for (the seconds are returned), and its zone memo, kept
// for the next read.
double take_reader_keys(Json& state) {
    double waited_seconds = 0.0;
    if (const auto waited = state.find("settle_waited_ms"); waited != state.end()) {
        if (waited->is_number()) waited_seconds = std::max(0.0, waited->get<double>()) / 1000.0;
        prescribed_pause_tally() += waited_seconds;
        state.erase(waited);
    }
    if (const auto memo = state.find("browser_zone_memo"); memo != state.end()) {
        if (memo->is_object()) zone_memo().set(std::move(*memo));
        state.erase(memo);
    }
    return waited_seconds;
}

// The card program's selector texts: the table never changes, so they are looked up once.
const Json& card_locators() {
    static const Json locators = selectors({"trade_card", "trade_card_header", "trade_card_details",
                                            "trade_card_progress", "current_time", "current_time_zone"});
    return locators;
}

// The polls of one call: the last card state and when the header was last clicked.
class CardReader {
public:
    CardReader(cdp::Browser& browser, std::string tab) : browser_(browser), tab_(std::move(tab)) {}

    // One evaluation; a result that is not a record leaves the last state in force.
    const Json& evaluate() {
        const bool allow_click = may_click();
        const auto started = Clock::now();
        Json result;
        try {
            // After a click the evaluation waits for the details itself, through the click's grace.
            std::vector<cdp::CallArgument> arguments;
            arguments.reserve(4);
            arguments.emplace_back(card_locators());
            arguments.emplace_back(Json(allow_click));
            arguments.emplace_back(Json(settle_milliseconds()));
            arguments.emplace_back(zone_memo().get());
            result = run_page_program(browser_, READ_EXPANDED_TRADE_CARD_SCRIPT, arguments);
        } catch (...) {
            const auto failure = std::current_exception();
            if (!sessionlink_detail::is_browser_failure(failure)) throw;
            std::rethrow_exception(_translate("read the expanded " + tab_ + " trade card", failure));
        }
        take(std::move(result), allow_click, started);
        return last_;
    }

    // The first poll together with the look at the tab: the navigation state when it showed the
    // tab active (the poll is then taken), else nullopt with nothing clicked, also when the
    // evaluation failed; the caller then selects the tab on its own road.
    std::optional<Json> evaluate_on_active_tab() {
        const bool allow_click = may_click();
        const auto started = Clock::now();
        Json result;
        try {
            std::vector<cdp::CallArgument> arguments;
            arguments.reserve(6);
            arguments.emplace_back(tab_);
            arguments.emplace_back(trade_history_navigation_locators());
            arguments.emplace_back(card_locators());
            arguments.emplace_back(Json(allow_click));
            arguments.emplace_back(Json(settle_milliseconds()));
            arguments.emplace_back(zone_memo().get());
            result = run_page_program(browser_, card_on_active_tab_program(), arguments);
        } catch (...) {
            if (!sessionlink_detail::is_browser_failure(std::current_exception())) throw;
            return std::nullopt;
        }
        if (!result.is_object()) return std::nullopt;
        const auto navigation = result.find("navigation");
        if (navigation == result.end() || !navigation->is_object() || record_field(*navigation, "tab_active") != true)
            return std::nullopt;
        const auto card = result.find("card");
        take(card == result.end() ? Json(nullptr) : std::move(*card), allow_click, started);
        return std::move(*navigation);
    }

    const Json& last() const { return last_; }

    // How long an evaluation that clicks may wait in the page for the details, given the read's
    // time left: no poll between a click and the end of its grace period may click, so the wait
    // stands in for all of them (one evaluation instead of one per poll), never past the time left.
    void limit_settle_wait(double seconds_left) { settle_seconds_ = seconds_left; }
    // The seconds the last evaluation waited in the page (0 when it did not).
    double last_settle_wait() const { return last_settle_wait_; }

    // The card of the last state, which moves into it: the reader's last use.
    Json card_record() { return card_with_tab(tab_, std::move(last_)); }

private:
    bool may_click() const { return !last_click_ || Clock::now() - *last_click_ >= grace(); }

    double settle_milliseconds() const {
        return 1000.0 * std::clamp(settle_seconds_, POLL_SECONDS, CARD_CLICK_GRACE_SECONDS);
    }

    void take(Json result, bool allow_click, Clock::time_point started) {
        last_settle_wait_ = 0.0;
        if (!result.is_object()) return;
        last_settle_wait_ = take_reader_keys(result);
        // A present card whose details were not showing was clicked in this evaluation.
        if (allow_click && truthy(record_field(result, "card_present")) && !truthy(record_field(result, "expanded")))
            last_click_ = started;
        last_ = std::move(result);
    }

    static Clock::duration grace() {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(CARD_CLICK_GRACE_SECONDS));
    }

    cdp::Browser& browser_;
    std::string tab_;
    Json last_ = Json{{"card_present", false}, {"expanded", false}};
    std::optional<Clock::time_point> last_click_;
    double settle_seconds_ = POLL_SECONDS;
    double last_settle_wait_ = 0.0;
};

// The program's answer as the callers take it: each card with "tab" first and without the keys
// that are the reader's own (its wait, counted as the polls it stands in for; its zone memo, kept).
Json cards_record(const std::string& tab, Json result) {
    Json cards = Json::array();
    std::size_t shown = 0;
    if (result.is_object()) {
        if (const auto number = result.find("card_count"); number != result.end() && number->is_number())
            shown = static_cast<std::size_t>(std::max(0.0, number->get<double>()));
        if (auto read = result.find("cards"); read != result.end() && read->is_array()) {
            for (auto& state : *read) {
                if (!state.is_object()) continue;
                (void)take_reader_keys(state);
                cards.push_back(card_with_tab(tab, std::move(state)));
            }
        }
    }
    Json record = Json::object();
    record["card_count"] = shown;
    record["cards"] = std::move(cards);
    return record;
}

Json initial_acquisition(const std::string& tab) {
    // Room for the keys the read and the attempt's record add.
    Json acquisition = object_with_room(96);
    acquisition["tab"] = tab.empty() ? Json(nullptr) : Json(tab);
    acquisition["navigation_checked"] = false;
    acquisition["navigation_attempted"] = false;
    acquisition["selected_card_index"] = 0;
    acquisition["status"] = "attempting";
    acquisition["tab_reached"] = false;
    acquisition["card_present"] = false;
    acquisition["expansion_attempted"] = false;
    acquisition["expansion_succeeded"] = false;
    acquisition["details_readable"] = false;
    acquisition["active_trade_tab_id_before"] = nullptr;
    acquisition["expected_parent_trade_container_exists"] = nullptr;
    acquisition["requested_tab_candidate_exists"] = nullptr;
    acquisition["closed_tab_candidate_exists"] = nullptr;
    acquisition["locator_strategy"] = nullptr;
    acquisition["tab_click_attempted"] = false;
    acquisition["active_trade_tab_id_after"] = nullptr;
    acquisition["activation_verified"] = false;
    return acquisition;
}

}  // namespace
}  // namespace historyview_detail

using namespace historyview_detail;

Json read_expanded_trade_card(cdp::Browser& browser, const std::string& tab_name, double timeout) {
    const std::optional<std::string> tab = fixed_tab_name(tab_name);
    if (!tab) throw BrowserAutomationError(INVALID_TAB_MESSAGE);
    (void)select_trade_divider_tab(browser, *tab, timeout);

    const Deadline deadline(timeout);
    CardReader reader(browser, *tab);
    for (;;) {
        reader.limit_settle_wait(deadline.left());
        const Json& state = reader.evaluate();
        if (truthy(record_field(state, "expanded"))) return reader.card_record();
        if (deadline.passed())
            throw BrowserTimeoutError(card_timeout_message(*tab, truthy(record_field(state, "card_present"))));
        deadline.pause();
    }
}

Json read_expanded_trade_card_with_diagnostics(cdp::Browser& browser, const std::string& tab_name, double timeout) {
    const std::string tab = normalized_name(tab_name);
    Json acquisition = initial_acquisition(tab);
    const auto outcome = [&](Json card) {
        Json result = Json::object();
        result["card"] = std::move(card);
        result["acquisition"] = std::move(acquisition);
        return result;
    };
    const auto failed = [&](const char* status, const std::string& type, const std::string& message) {
        acquisition["status"] = status;
        acquisition["error_type"] = type;
        acquisition["error_message"] = message;
        return outcome(nullptr);
    };
    const auto failed_with = [&](const char* status, std::exception_ptr error) {
        return failed(status, error_class_name(error), error_message(error));
    };

    if (!fixed_tab_name(tab)) return failed("invalid_tab", "BrowserAutomationError", INVALID_TAB_MESSAGE);

    CardReader reader(browser, tab);
    reader.limit_settle_wait(timeout);
    const std::optional<Json> active_tab = reader.evaluate_on_active_tab();
    try {
        merge(acquisition, active_tab ? already_active_tab_diagnostics(tab, *active_tab)
                                      : select_trade_divider_tab(browser, tab, timeout));
        acquisition["navigation_checked"] = true;
        acquisition["navigation_attempted"] =
            truthy(acquisition["parent_navigation_click_attempted"]) || truthy(acquisition["tab_click_attempted"]);
        acquisition["tab_reached"] = true;
    } catch (const BrowserSessionError&) {
        return failed_with("browser_error", std::current_exception());
    } catch (const BrowserAutomationError& error) {
        if (const auto* navigation = dynamic_cast<const TradeTabNavigationTimeoutError*>(&error))
            merge(acquisition, Json(navigation->trade_tab_navigation_diagnostics));
        return failed_with("tab_unavailable", std::current_exception());
    }

    // A first poll that waited in the page for the details used that much of the read's time.
    const Deadline deadline(timeout - (active_tab ? reader.last_settle_wait() : 0.0));
    for (bool polled = active_tab.has_value();; polled = false) {
        try {
            if (!polled) {
                reader.limit_settle_wait(deadline.left());
                reader.evaluate();
            }
        } catch (const BrowserAutomationError&) {
            return failed_with("browser_error", std::current_exception());
        } catch (const BrowserSessionError&) {
            return failed_with("browser_error", std::current_exception());
        }
        const Json& state = reader.last();
        const bool present = truthy(record_field(state, "card_present"));
        acquisition["card_present"] = present;
        acquisition["expansion_attempted"] = present;
        for (const char* key : BROKER_CLOCK_FIELDS) acquisition[key] = record_field(state, key);

        if (truthy(record_field(state, "expanded"))) {
            Json card = reader.card_record();
            acquisition["status"] = "acquired";
            acquisition["expansion_succeeded"] = true;
            bool readable = false;
            for (const char* key : READABLE_FIELDS) readable = readable || !record_field(card, key).is_null();
            acquisition["details_readable"] = readable;
            return outcome(std::move(card));
        }
        if (deadline.passed())
            return failed(present ? "expansion_timeout" : "card_unavailable", "BrowserTimeoutError",
                          card_timeout_message(tab, present));
        deadline.pause();
    }
}

Json read_expanded_trade_cards(cdp::Browser& browser, const std::string& tab_name, std::size_t first,
                               std::size_t count, double timeout) {
    const std::optional<std::string> tab = fixed_tab_name(tab_name);
    if (!tab) throw BrowserAutomationError(INVALID_TAB_MESSAGE);
    (void)select_trade_divider_tab(browser, *tab, timeout);
    Json result;
    try {
        std::vector<cdp::CallArgument> arguments;
        arguments.reserve(5);
        arguments.emplace_back(card_locators());
        arguments.emplace_back(Json(1000.0 * CARD_CLICK_GRACE_SECONDS));
        arguments.emplace_back(zone_memo().get());
        arguments.emplace_back(Json(first));
        arguments.emplace_back(Json(count));
        result = run_page_program(browser, cards_from_place_program(), arguments);
    } catch (...) {
        const auto failure = std::current_exception();
        if (!sessionlink_detail::is_browser_failure(failure)) throw;
        std::rethrow_exception(_translate("read the " + *tab + " trade cards", failure));
    }
    return cards_record(*tab, std::move(result));
}

}  // namespace varnix::historyview
