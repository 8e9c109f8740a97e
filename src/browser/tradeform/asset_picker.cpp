// The asset picker: open it from the active pair, act on its currency rows, close it again.
#include <cctype>
#include <cstdio>

#include "browser/sessionlink/element_routines.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "browser/tradeform/tradeform_internal.hpp"
#include "foundation/values.hpp"

namespace varnix::tradeform {
namespace tradeform_detail {

// A row's payout: the first "<digits>[.<digits>]<blanks>%" anywhere in the text whose digits do not
// follow a letter, digit, underscore or point, as a fraction in (0, 1]; nothing when there is none
// or it lies outside. One pass over the text: a row's text comes
// from the page and may be of any length.
std::optional<double> _asset_percent(const std::string& text) {
    const auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    const auto digits_from = [&](std::size_t at) {
        while (digit(at)) ++at;
        return at;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        if (!digit(at)) {
            ++at;
            continue;
        }
        // Traced on "8_5%": the run "8" stops at "_", which is no sign, so the scan moves on; "5"
        // does reach "%" but is glued to "_", and the result is nothing.
        const std::size_t start = at;
        std::size_t end = digits_from(at);
        // Digits glued to a word, an underscore or a point ("8_5%", "x.5%") are no plain number.
        const bool glued = start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) != 0 ||
                                         text[start - 1] == '_' || text[start - 1] == '.');
        // A run followed by "." and digits can only match with that fraction; when it does not,
        // the next try starts at the fraction's own digits.
        const bool fraction = end < text.size() && text[end] == '.' && digit(end + 1);
        // In "1.5 x 92%" the first run takes "1.5", finds "x" where the sign should be, and the
        // scan resumes at "5". That digit follows a point and is refused, so "92" decides and
        // gives 0.92.
        const std::size_t next = fraction ? end + 1 : end;
        if (fraction) end = digits_from(end + 1);
        std::size_t sign = end;
        // A no-break space before the sign is a space like any other ("85\u00a0%").
        while (const std::size_t space = space_length(std::string_view(text).substr(sign))) sign += space;
        if (!glued && sign < text.size() && text[sign] == '%') {
            const auto number = parse_plain_decimal(std::string_view(text).substr(start, end - start));
            // The first run that reaches a sign settles the answer, even when its number is
            // unusable: "150% 85%" gives nothing, not 0.85.
            if (!number) return std::nullopt;
            const double payout = *number / 100;
            // Written as a negated range test so that a NaN would be refused too. "0%" is refused
            // and "100%" passes as 1.
            if (!(payout > 0 && payout <= 1)) return std::nullopt;
            return payout;
        }
        at = next;
    }
    return std::nullopt;
}

}  // namespace tradeform_detail

namespace {

using namespace tradeform_detail;

// The warnings in select_top_pair spell this number out in their text, so both must change
// together.
constexpr std::size_t TOP_ROW_COUNT = 10;
constexpr int WHEEL_STEP = 480;
constexpr double SCROLL_SETTLE_SECONDS = 0.25;

// What select_top_pair needs of a row. An empty payout means that no valid percentage could be
// read from it.
struct AssetRowData {
    std::optional<double> payout;
    bool disabled = false;
};

// What the search by percentage needs of a row. The label has its white space normalized, and an
// empty one makes the row ineligible.
struct SelectionRowData {
    std::string label;
    std::optional<double> payout;
    bool active = false;
    bool disabled = false;
};

// Compares whole class words, not substrings: asked for "alist__item", a row that has just
// "alist__item--active" does not match. Two blanks in a row give an empty word, which equals no
// non-empty name.
bool has_class(const cdp::Element& row, std::string_view name) {
    const std::string classes = _element_attribute(row, "class");
    std::size_t start = 0;
    while (start < classes.size()) {
        const std::size_t space = classes.find_first_of(" \t\n\r\f", start);
        const std::size_t end = space == std::string::npos ? classes.size() : space;
        if (std::string_view(classes).substr(start, end - start) == name) return true;
        // After the last word this is one past the size, which ends the loop.
        start = end + 1;
    }
    return false;
}

// Without a payout element of its own the row's whole text is searched, and there the first
// percentage counts, wherever it stands in the row.
std::optional<double> row_payout(cdp::Browser& browser, const cdp::Element& row) {
    const auto payout = _find_one(browser, "asset_payout", row);
    return _asset_percent(_element_text(payout ? *payout : row));
}

// Leaves out the label and the active mark, which saves page lookups for each row. As a result
// select_top_pair may choose the row that is already active.
AssetRowData _asset_row_data(cdp::Browser& browser, const cdp::Element& row) {
    return {row_payout(browser, row), has_class(row, "alist__item--no-active")};
}

// Labels are normalized before they are compared with the excluded ones, so an excluded label has
// to be given with single blanks and none at its ends to match.
SelectionRowData _selection_row_data(cdp::Browser& browser, const cdp::Element& row) {
    const auto label = _find_one(browser, "asset_label", row);
    SelectionRowData data;
    data.label = normalize_whitespace(_element_text(label ? *label : row));
    data.payout = row_payout(browser, row);
    data.active = has_class(row, "alist__item--active");
    data.disabled = has_class(row, "alist__item--no-active");
    return data;
}

// The texts of the listed rows in page order, used by _scroll_assets to tell whether a scroll
// changed anything.
std::vector<std::string> _asset_list_snapshot(cdp::Browser& browser) {
    std::vector<std::string> texts;
    for (const cdp::Element& row : _find_many(browser, "asset_list_item")) texts.push_back(_element_text(row));
    return texts;
}

// The order matters: the tab is looked for after the click on the active pair, and the rows after
// the click on the tab. Each of the three waits is given the full timeout, so the whole can take
// about three times as long. The returned list is never empty, because no rows is an error.
std::vector<cdp::Element> _open_currency_pairs_list(cdp::Browser& browser, double timeout) {
    const auto pair = _wait_for_one(browser, "active_pair", timeout);
    if (!pair) throw ElementNotFoundError("The Varnix active-pair control is unavailable.");
    _click(browser, *pair, "open the Varnix currency-pair list");
    const auto tab = _wait_for_one(browser, "currency_asset_tab", timeout);
    if (!tab) throw ElementNotFoundError("The Varnix currency-pair tab is unavailable.");
    _click(browser, *tab, "open the Varnix currency-pair tab");
    auto rows = _wait_for_many(browser, "asset_list_item", timeout);
    if (rows.empty()) throw BrowserTimeoutError("Timed out waiting for Varnix currency pairs.");
    return rows;
}

// Both steps go through best_effort under the same message. The click on the page body follows
// when the caller asks for it and the Escape step reported success.
void _close_currency_pairs_list(cdp::Browser& browser, bool click_body) {
    const std::string phrase = "close the Varnix currency-pair list";
    const std::string prefix = "Unable to close the Varnix currency-pair list";
    const bool escaped =
        best_effort(prefix, [&] { _interaction(browser).press_keys(cdp::Key::Escape, phrase); });
    if (!escaped || !click_body) return;
    best_effort(prefix, [&] {
        if (const auto body = _find_one(browser, "page_body")) _click(browser, *body, phrase);
    });
}

// Compares the full list of texts, so rows replaced in place count as movement just as added rows
// do. The caller takes false as the end of the list.
bool _scroll_assets(cdp::Browser& browser, const cdp::Element& first_row) {
    const std::vector<std::string> before = _asset_list_snapshot(browser);
    return _interaction(browser).scroll_container(
        first_row, WHEEL_STEP, [&] { return _asset_list_snapshot(browser) != before; }, SCROLL_SETTLE_SECONDS);
}

// printf's %g of the target in percent (0.92 shows as 92).
std::string percent_text(double fraction) {
    // %g prints at most six significant digits, so even a value with sign and exponent fits this
    // buffer easily.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", fraction * 100);
    return buffer;
}

// look_for_lower takes precedence over minimum_percent, and with neither set the payout must equal
// the target. Equality goes through _same_percent because fractions made by division are not
// exact: a payout a rounding error below 0.80 is still 0.80, so "lower" refuses it and "minimum"
// accepts it.
bool payout_matches(const std::optional<double>& payout, double target, const AssetMatchOptions& options) {
    if (!payout) return false;
    if (options.look_for_lower) return *payout < target && !_same_percent(*payout, target);
    if (options.minimum_percent) return *payout >= target || _same_percent(*payout, target);
    return _same_percent(*payout, target);
}

}  // namespace

// With a target the top-most usable row of that payout is clicked, without one the row with the
// highest payout. The closing step is handed to then_close, outside the failure boundary of the
// selection.
void select_top_pair(cdp::Browser& browser, std::optional<double> target_percent, double timeout, bool warn) {
    then_close(
        [&] {
            failure_boundary("select the Varnix top currency pair", [&] {
                std::vector<cdp::Element> rows = _open_currency_pairs_list(browser, timeout);
                // The size test is needed: for a shorter list the iterator would point past the
                // end.
                if (rows.size() > TOP_ROW_COUNT) rows.erase(rows.begin() + TOP_ROW_COUNT, rows.end());

                std::optional<std::size_t> chosen;
                double best = 0;
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const AssetRowData data = _asset_row_data(browser, rows[i]);
                    if (!data.payout || data.disabled) continue;
                    if (target_percent) {
                        if (!_same_percent(*data.payout, *target_percent)) continue;
                        chosen = i;
                        break;  // the top-most matching row
                    }
                    // Strictly greater keeps the upper row on a tie: payouts of 0.85, 0.92 and
                    // 0.92 choose the second row.
                    if (!chosen || *data.payout > best) {
                        chosen = i;
                        best = *data.payout;
                    }
                }
                if (!chosen) {
                    // Finding no row is no error. The function returns without a click, and warn
                    // decides just whether that is logged.
                    if (!warn) return;
                    log_warning(target_percent ? "No elements containing '" + percent_text(*target_percent) +
                                                     "%' were found in the first 10 assets."
                                               : "No assets with a readable trade percentage were found in the "
                                                 "first 10 assets.");
                    return;
                }
                _click(browser, rows[*chosen], "select a Varnix currency pair");
            });
        },
        [&] { _close_currency_pairs_list(browser, true); });
}

// Returns the label of the clicked row, or nothing when no row qualified in the passes made.
std::optional<std::string> select_first_matching_asset_by_percent(cdp::Browser& browser, double target_percent,
                                                                  const AssetMatchOptions& options, double timeout) {
    const std::set<std::string> excluded = options.excluded_labels.value_or(std::set<std::string>{});
    return then_close(
        [&] {
            return failure_boundary("select a matching Varnix currency pair", [&]() -> std::optional<std::string> {
                (void)_open_currency_pairs_list(browser, timeout);
                // The limit counts passes over the rows: 1 looks at the list as it opened, and 0
                // or below looks at no row and returns nothing.
                for (int pass = 0; pass < options.max_scrolls; ++pass) {
                    // Rows are fetched again on each pass, since the scroll before it may have
                    // changed which ones are listed.
                    const std::vector<cdp::Element> rows = _wait_for_many(browser, "asset_list_item", timeout);
                    if (rows.empty()) throw BrowserTimeoutError("Timed out waiting for Varnix currency pairs.");
                    // The first eligible row in page order is taken, even if a later one pays
                    // more.
                    for (const cdp::Element& row : rows) {
                        const SelectionRowData data = _selection_row_data(browser, row);
                        // The row already active is passed over, so a returned label belongs to a
                        // row that was not marked active when it was read.
                        const bool eligible = !data.label.empty() && !excluded.contains(data.label) && !data.active &&
                                              !data.disabled && payout_matches(data.payout, target_percent, options);
                        if (!eligible) continue;
                        _click(browser, row, "select a matching Varnix currency pair");
                        return data.label;
                    }
                    // A scroll that changes nothing ends the search early, as another pass would
                    // see the same rows.
                    if (!_scroll_assets(browser, rows.front())) break;
                }
                return std::nullopt;
            });
        },
        [&] { _close_currency_pairs_list(browser, false); });
}

}  // namespace varnix::tradeform
