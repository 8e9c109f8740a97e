#include "page/selectors.hpp"

#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace varnix {

// Texts stand exactly as the broker's page needs them; do not reformat.
extern constexpr std::array<SelectorRow, SELECTOR_COUNT> SELECTORS{{
    {"chart_square", ".square"},
    {"chart_square_item", ".sq__item"},
    {"trade_control_block_legacy", ".call-put-block .block"},
    {"trade_control_block", ".block"},
    {"trade_control_title", ".block__title"},
    {"amount_control_block", ".block--bet-amount"},
    {"trade_control_buttons", ".control__buttons.buttons"},
    {"trade_control_wrapper", ".control-buttons__wrapper"},
    {"trade_control_plain_buttons", ".control__buttons"},
    {"time_mode_icon", "svg[data-src*='exp-mode-1.svg']"},
    {"amount_type_button", ".buttons__amount-type"},
    {"amount_currency_usd", ".control__buttons.buttons .currency-icon.currency-icon--usd"},
    {"fast_trading_button", ".buttons__fast-trading"},
    {"amount_input", ".value__val input"},
    {"estimated_profit_percent", ".estimated-profit-block__percent"},
    {"trade_payout_percentage", ".value__val-start"},
    {"active_trade_payout_percentage", ".call-put-block .value__val-start"},
    {"trade_time_value", ".value__val"},
    {"active_trade_time_value", ".call-put-block .block .value__val"},
    {"timeframe_option", ".dops__timeframes-item"},
    {"manual_time_rows", ".trading-panel-modal__in .rw"},
    {"manual_time_input", ".input-field-wrapper input"},
    {"manual_time_row", ".rw"},
    {"manual_time_increment", ".btn-plus"},
    {"manual_time_decrement", ".btn-minus"},
    {"active_pair", ".pair"},
    {"currency_asset_tab", ".assets-block__nav-item--currency"},
    {"asset_list_item", ".alist__item"},
    {"asset_label", ".alist__label"},
    {"asset_payout", ".alist__payout"},
    {"page_body", "body"},
    {"page_header", ".site-header"},
    {"browser_notification", ".notification"},
    {"good_job_notification", ".notification.notification--good-job"},
    {"notification_close", ".js-close-notice"},
    {"right_sidebar_shown", ".right-sidebar.show-text.js-right-sidebar nav"},
    {"right_sidebar_navigation", ".right-sidebar nav"},
    {"javascript_right_sidebar_navigation", ".js-right-sidebar nav"},
    {"right_sidebar_navigation_element", "nav.right-sidebar"},
    {"right_sidebar", ".right-sidebar"},
    {"sidebar_interactive_item", "li, a, button"},
    {"sidebar_click_target", "a, button"},
    {"closed_trade_popup", ".deals-noty"},
    {"closed_trade_popup_label", ".deals-noty__label"},
    {"closed_trade_popup_label_xpath", ".//*[contains(@class, 'deals-noty__label') and translate(normalize-space(.), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')={label}]"},
    {"closed_trade_popup_value_xpath", "./following-sibling::*[contains(@class, 'deals-noty__value')][1]"},
    {"pending_by_price_tab", "#pending-trades_by-price-tab"},
    {"pending_active_tab", ".tab-nav li.active a[id^='pending-trades_']"},
    {"active_trade_tab", ".tab-nav li.active a[id]"},
    {"navigation_list_item", "li"},
    {"navigation_label", ".nlabel"},
    {"navigation_link", "a"},
    {"pending_trades_navigation", "//li[.//*[contains(@class, 'nlabel') and translate(normalize-space(.), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')='pending trades']]//*[self::a or self::button][1]"},
    {"trades_navigation", "//li[.//*[contains(@class, 'nlabel') and translate(normalize-space(.), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')='trades']]//*[self::a or self::button][1]"},
    {"trade_divider_tabs", ".divider a.flex-centered, .divider button.flex-centered"},
    {"trade_divider_tab_xpath", "//*[contains(@class, 'divider')]//*[self::a or self::button][contains(@class, 'flex-centered') and translate(normalize-space(.), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')={label}]"},
    {"trade_finance_columns_xpath", "./div"},
    {"market_price", ".open-time-number"},
    {"current_time", ".current-time__time"},
    {"current_time_zone", ".current-time__zone"},
    {"market_meter_value", ".pb__number-start"},
    {"chart_canvas", "canvas.layer.plot"},
    {"chart_container", ".chart-container"},
    {"balance_value", ".balance-info-block__balance span"},
    {"trade_finance_row_xpath", "(//*[contains(@class, 'item-row')])[2]"},
    {"trade_card", ".deals-list__item"},
    {"trade_card_header", ".deals-list__item-first"},
    {"trade_card_details", ".deals-list__item-full"},
    {"trade_card_progress", ".progress-bar"},
    {"call_button", ".btn-call"},
    {"put_button", ".btn-put"},
    {"dismissible_overlays", ".mfp-bg, .mfp-wrap, .mfp-container, .mfp-content, .ajax-content, .platform-modal, [id^='unlock_new_trading_location_'], .unlock-a-new-trading-location"},
}};

namespace {

constexpr bool is_xpath_text(std::string_view text) {
    return text.starts_with("(") || text.starts_with("/") || text.starts_with("./");
}

constexpr bool table_names_are_unique() {
    for (std::size_t i = 0; i < SELECTORS.size(); ++i)
        for (std::size_t j = i + 1; j < SELECTORS.size(); ++j)
            if (SELECTORS[i].name == SELECTORS[j].name) return false;
    return true;
}

constexpr std::size_t xpath_row_count() {
    std::size_t count = 0;
    for (const auto& row : SELECTORS) count += is_xpath_text(row.text) ? 1 : 0;
    return count;
}

static_assert(table_names_are_unique(), "selector names must be unique");
static_assert(xpath_row_count() == 7, "the table holds 7 XPath rows");

constexpr std::string_view LABEL_PLACEHOLDER = "{label}";

std::string_view text_of(std::string_view name) {
    static const std::unordered_map<std::string_view, std::string_view> index = [] {
        std::unordered_map<std::string_view, std::string_view> map;
        for (const auto& row : SELECTORS) map.emplace(row.name, row.text);
        return map;
    }();
    const auto found = index.find(name);
    if (found == index.end()) throw std::out_of_range("unknown selector name: " + std::string(name));
    return found->second;
}

template <class Names>
nlohmann::ordered_json selector_record(const Names& names) {
    auto record = nlohmann::ordered_json::object();
    for (const auto& name : names) {
        const std::string key(name);
        // Assigning an existing key keeps its first position.
        record[key] = std::string(text_of(key));
    }
    return record;
}

}  // namespace

std::string selector(std::string_view name) { return std::string(text_of(name)); }

std::string selector_kind(std::string_view name) { return is_xpath_text(text_of(name)) ? "xpath" : "css"; }

bool is_parameterized_selector(std::string_view name) {
    return text_of(name).find('{') != std::string_view::npos;
}

bool is_context_relative_selector(std::string_view name) { return text_of(name).starts_with("./"); }

nlohmann::ordered_json selectors(std::initializer_list<std::string_view> names) { return selector_record(names); }

nlohmann::ordered_json selectors(const std::vector<std::string>& names) { return selector_record(names); }

std::string describe_missing_selector(std::string_view name, std::optional<std::string_view> detail) {
    std::string message = "Varnix layout changed or did not load expected element: ";
    message.append(name).append(" (").append(text_of(name)).append(")");
    if (detail && !detail->empty()) message.append(". ").append(*detail);
    return message;
}

std::string xpath_string_literal(std::string_view text) {
    if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
    if (text.find('"') == std::string_view::npos) return "\"" + std::string(text) + "\"";
    // Both quote characters: apostrophe-free runs in single quotes, each apostrophe in double.
    std::string result = "concat(";
    std::size_t start = 0;
    bool first = true;
    auto add = [&](const std::string& part) {
        if (!first) result += ", ";
        result += part;
        first = false;
    };
    while (start <= text.size()) {
        const std::size_t quote = text.find('\'', start);
        const std::size_t end = quote == std::string_view::npos ? text.size() : quote;
        if (end > start) add("'" + std::string(text.substr(start, end - start)) + "'");
        if (quote == std::string_view::npos) break;
        add("\"'\"");
        start = quote + 1;
    }
    result += ")";
    return result;
}

std::string fill_label_placeholder(std::string_view name, std::string_view label) {
    std::string text(text_of(name));
    if (text.find(LABEL_PLACEHOLDER) == std::string::npos)
        throw std::invalid_argument("selector has no {label} placeholder: " + std::string(name));
    std::string lowered(label);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string literal = xpath_string_literal(lowered);
    for (std::size_t at = text.find(LABEL_PLACEHOLDER); at != std::string::npos;
         at = text.find(LABEL_PLACEHOLDER, at + literal.size()))
        text.replace(at, LABEL_PLACEHOLDER.size(), literal);
    return text;
}

}  // namespace varnix
