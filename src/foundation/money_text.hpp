// The one reader of money display texts: the first amount in a text the page shows ("$1,234.56",
// "−$5.00", "($5.00)", "0,50 €", "$1 234.56") as a signed double.
//
// Sign: a "-", a minus sign (U+2212) or an en dash (U+2013) before the amount, with any Unicode
// spaces, currency signs and a "+" between it and the digits, makes it negative, and so do
// parentheses around the amount. A text whose amount is preceded by any other dash or minus-like
// character gives nothing rather than a positive value.
// Digits: a comma followed by exactly two digits that end the amount is a decimal comma ("$5,00",
// "0,50 €"); other commas group thousands ("1,234.56"), as do points in groups of three when the
// amount has a decimal comma or more than one point ("1.234,56", "1.234.567"), and spaces, no-break
// spaces, narrow no-break spaces and apostrophes followed by three digits ("$1 234.56", "1'234").
// Otherwise the first point is the decimal point and the amount ends with its digits ("1.5.3" is
// 1.5); a fraction needs no leading digit ("$.50" is 0.5).
//
// Linear in the length of the text; stateless, any thread.
#pragma once

#include <optional>
#include <string_view>

namespace varnix {

// The amount, or nothing when the text holds no digit, its sign cannot be told, or the number
// is beyond the double range.
std::optional<double> read_money_text(std::string_view text);

}  // namespace varnix
