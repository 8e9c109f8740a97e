#include "trading/tradeworks/trade_money.hpp"

#include "foundation/money_text.hpp"

namespace varnix {

std::optional<double> _parse_trade_money_value(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    // A loss must never read as a win, whatever sign, spacing or separators the page uses.
    return read_money_text(*text);
}

std::optional<std::string> infer_trade_outcome(std::optional<double> payout, std::optional<double> profit,
                                               std::optional<double> trade_amount) {
    if (profit) {
        if (*profit > 0) return "win";
        if (payout) return *payout == 0 ? "loss" : "draw";
    }
    if (!payout || !trade_amount) return std::nullopt;
    if (*payout == 0) return "loss";
    return *payout > *trade_amount ? "win" : "draw";
}

}  // namespace varnix
