// The entry's check of the default minimum payout override before the launcher opens: a bad
// VARNIX_DEFAULT_TRADE_PERCENT stops the run there, instead of failing later inside a trading
// window that is already running. UI thread.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

namespace varnix {

// What the dialog and the log say the override must be.
extern const std::string DEFAULT_TRADE_PERCENT_RULE;

// Resolves DEFAULT_TRADE_PERCENT through `resolve`. When that fails, writes the ERROR event
// "default_trade_percent_invalid" (variable, value, error, rule), shows a plain error dialog owned
// by `parent` that names the variable and the rule, and once it is closed throws the error again,
// so the run ends without opening the launcher.
void check_default_trade_percent(QWidget* parent, const std::function<double()>& resolve);
void check_default_trade_percent(QWidget* parent);

}  // namespace varnix
