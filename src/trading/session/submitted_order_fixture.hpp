// Test fixture: the frozen identity of a call of 10.00 at 92 % on a balance of 100.00, submitted at
// monotonic 1000 s for one minute (expiry at 1060 s).
#pragma once

#include "trading/session/submitted_trade_identity.hpp"

namespace varnix {

inline SubmittedTradeIdentity::Fields one_minute_call_fields(const char* trade_id = "t1") {
    SubmittedTradeIdentity::Fields f;
    f.trade_id = trade_id;
    f.asset = "EUR/USD";
    f.direction = "call";
    f.stake = 10.0;
    f.payout_percentage = 0.92;
    f.duration_raw = "00:01:00";
    f.duration_seconds = 60.0;
    f.submitted_at = "2026-03-02T12:00:13+00:00";
    f.submitted_monotonic = 1000.0;
    f.expected_expiry = "2026-03-02T12:01:13+00:00";
    f.expected_expiry_monotonic = 1060.0;
    f.pre_trade_balance = 100.0;
    f.expected_win_balance = 109.2;
    f.expected_draw_balance = 100.0;
    f.expected_loss_balance = 90.0;
    f.expected_profit = 9.2;
    f.selection_key = "M1";
    f.scheduled_duration_seconds = 60.0;
    f.click_return_monotonic = 1000.0;
    return f;
}

}  // namespace varnix
