// The trade finance row (the newest trade's row of the list on show) and the latest Closed row.
// The three finance texts are handed on as the page shows them; callers parse them.
#include <cctype>

#include "browser/historyview/historyview.hpp"
#include "browser/historyview/historyview_internal.hpp"
#include "browser/sessionlink/element_routines.hpp"
#include "page/selectors.hpp"
#include "resources/page_scripts.hpp"

namespace varnix::historyview {
namespace historyview_detail {

const std::string_view TRADE_ROW_IDENTITY_SCRIPT = page_script("trade_row_identity.js");

namespace {

// The position in this array pairs a key with a column: _finance_from_row stores column 0 under
// "stake", column 1 under "payout" and column 2 under "profit". Reordering it would put the texts
// under the wrong keys.
constexpr const char* FINANCE_FIELDS[] = {"stake", "payout", "profit"};
constexpr const char* ROW_IDENTITY_ATTRIBUTES[] = {"id",           "data-id",       "data-deal-id",
                                                   "data-trade-id", "data-order-id", "data-time"};

// The cast to unsigned char is needed because std::isspace is undefined for a negative char, which
// a byte of UTF-8 text can be.
std::string trimmed(std::string_view text) {
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

cdp::Element wait_for_finance_row(cdp::Browser& browser, double timeout, const char* message) {
    const auto row = _wait_for_one(browser, "trade_finance_row_xpath", timeout);
    if (!row) throw BrowserTimeoutError(message);
    return *row;
}

// What tells a new row from an older one with the same texts.
Json row_identity(cdp::Browser& browser, const cdp::Element& row) {
    return run_page_program(browser, TRADE_ROW_IDENTITY_SCRIPT, {row, selectors({"trade_card"})});
}

// Compares texts, not amounts, so a change of formatting alone counts as a difference. `details`
// must hold all three keys, because operator[] on a const Json cannot add an absent one;
// _finance_from_row fills them all.
bool differs_from(const Json& details, const Json& previous) {
    for (const char* key : FINANCE_FIELDS)
        if (field(previous, key) != details[key]) return true;
    return false;
}

}  // namespace

Json _finance_from_row(cdp::Browser& browser, const cdp::Element& row) {
    const auto columns = _find_many(browser, "trade_finance_columns_xpath", row);
    // Further columns are allowed and ignored; only the first three are read.
    if (columns.size() < 3) throw ElementNotFoundError("Trade finance row has fewer than 3 columns.");
    Json details = Json::object();
    for (std::size_t i = 0; i < 3; ++i) details[FINANCE_FIELDS[i]] = _element_text(columns[i]);
    return details;
}

}  // namespace historyview_detail

using namespace historyview_detail;

Json read_current_trade_finance(cdp::Browser& browser, double timeout) {
    const cdp::Element row = wait_for_finance_row(browser, timeout, "Timed out waiting for the Varnix trade finance row.");
    return _finance_from_row(browser, row);
}

// Switches to the Closed tab, reads the row there, then goes back to Opened if asked. The tab
// switch, the row wait and the switch back each get the full timeout, so a call can last longer
// than one timeout.
Json latest_trade_history_row(cdp::Browser& browser, double timeout, bool restore_opened_tab) {
    const auto restore = [&] {
        if (!restore_opened_tab) return;
        try {
            (void)select_trade_divider_tab(browser, "opened", timeout);
        } catch (const VarnixtartupError&) {
            // The snapshot's own outcome stands.
        }
    };
    Json snapshot = Json::object();
    try {
        (void)select_trade_divider_tab(browser, "closed", timeout);
        const cdp::Element row =
            wait_for_finance_row(browser, timeout, "Timed out waiting for the Varnix trade history row.");
        snapshot["trade_details"] = _finance_from_row(browser, row);
        Json attributes = Json::object();
        for (const char* name : ROW_IDENTITY_ATTRIBUTES) {
            // An attribute that is blank after trimming is left out, so a key's presence in the
            // snapshot means it has a value.
            std::string value = trimmed(_element_attribute(row, name));
            if (!value.empty()) attributes[name] = std::move(value);
        }
        snapshot["attributes"] = std::move(attributes);
        snapshot["row_text"] = _element_text(row);
    } catch (...) {
        // The tab is put back on failure too. restore() swallows its own VarnixtartupError, so the
        // bare throw still passes on the error that ended the read.
        restore();
        throw;
    }
    restore();
    return snapshot;
}

Json wait_for_trade_finance_update(cdp::Browser& browser, const Json& previous_trade_details, double timeout) {
    // Anything but an object counts as no previous trade, and then the first row with a stake is
    // returned at once.
    const Json previous = previous_trade_details.is_object() ? previous_trade_details : Json::object();
    const Deadline deadline(timeout);
    // The identity of the first row read with the previous texts: a row that shows the same texts
    // under another identity is a new trade with the same amounts.
    std::optional<Json> baseline;
    for (;;) {
        std::optional<Json> details;
        Json identity;
        try {
            // The short wait keeps the loop looking at the page afresh, and the time left caps it
            // near the end.
            const cdp::Element row = wait_for_finance_row(browser, std::min(0.2, deadline.left()),
                                                          "Timed out waiting for the Varnix trade finance row.");
            details = _finance_from_row(browser, row);
            // The identity costs another page call, so it is read only when the texts cannot tell
            // the rows apart.
            if (!previous.empty() && !differs_from(*details, previous)) identity = row_identity(browser, row);
        } catch (const BrowserSessionError&) {
            throw;
        } catch (const BrowserAutomationError&) {
            // The texts may already be read when row_identity fails. Dropping them keeps a null
            // identity from becoming the baseline, against which the same row would later look
            // new.
            details.reset();
        }
        if (details && (*details)["stake"] != "") {
            if (previous.empty() || differs_from(*details, previous)) return *details;
            // With unchanged texts 10, 18 and 8, a first identity A becomes the baseline. Later
            // reads of A keep waiting, and the first read of B returns the details.
            if (!baseline)
                baseline = identity;
            else if (identity != *baseline)
                return *details;
        }
        // Checked after the read, so even a zero timeout looks once. Running out of time gives
        // null, not an exception.
        if (deadline.passed()) return nullptr;
        deadline.pause();
    }
}

}  // namespace varnix::historyview
