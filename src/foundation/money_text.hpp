// The one reader of money display texts: the first amount in a text the page shows ("$1,234.56",
// "−$5.00", "($5.00)", "0,50 €", "$1 234.56") as a signed double.
//
// Sign: a "-", a minus sign (U+2212) or an en dash (U+2013) before the amount, with any Unicode
// spaces, currency signs and a "+" between it and the digits, makes it negative, and so do
// parentheses around the amount. A text whose amount is preceded by any other dash or minus-like
// character gives nothing rather than a positive value.
// A currency code of up to three capitals may stand between the sign and the digits, as Chromium's
// own currency formatting writes it ("-US$5.00", "-USD 5.00", "-EUR 5,00" are negative).
//
// Digits: spaces, no-break spaces, narrow no-break spaces and apostrophes followed by three digits
// group thousands ("$1 234.56", "1'234"). Of the points and commas:
// - both kinds: the last one is the decimal mark when every earlier one is of the other kind and
//   followed by three digits ("1,234.56", "1.234,56", "10.000,5" is 10000.5, "1.234,5" is 1234.5);
// - one kind, several times, each followed by three digits: they group ("1,234,567", "1.234.567");
// - a single point or comma followed by other than three digits, or after no whole part, a lone
//   zero or more than three digits, is the decimal mark ("$5,00", "0,5 €", "1.5", "0.500");
// - a single point or comma followed by exactly three digits ("10.000", "1,234") is ambiguous on its
//   own: it is read with the decimal mark the caller knows, and without one the text gives nothing;
// - anything else keeps the older reading: commas group unless the last is followed by two digits,
//   and the first point that does not group is the decimal point, the amount ending with its digits
//   ("1.5.3" is 1.5, "1,2,3" is 123).
// A fraction needs no leading digit ("$.50" is 0.5).
//
// Only ASCII digits are read. A text whose amount the reader cannot read whole gives nothing: a
// digit of another script (fullwidth, Arabic-Indic, superscript …) right beside the amount or its
// separators ("$1\u0663.99", "\uff15.00") or anywhere in the word that holds the amount, the text
// between the white space around it ("\u0663Y.99", "\u0663$5"), and an exponent ("1e5", "e5", "$e5").
//
// Linear in the length of the text.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

namespace varnix {

// One reading of a money text.
struct MoneyReading {
    std::optional<double> amount;          // nothing: no digit, unknown sign, beyond the double range, or ambiguous
    std::optional<char> decimal_mark;      // '.' or ',' when the text itself shows which one is the decimal mark
    bool ambiguous = false;                // its one point or comma before three digits needed a mark it was not given
    bool sole_amount = false;              // every digit of the text is in the amount read ("1.5.3", "5 of 6" are not)
};

// The text read on its own, an ambiguous separator taken as `known_decimal_mark` ('.' or ',') when
// one is given. Stateless, any thread.
MoneyReading read_money_reading(std::string_view text, std::optional<char> known_decimal_mark = std::nullopt);

// What the page's own amounts have shown of its decimal mark during one trade session: every page
// amount read through read_money_text teaches it, and an amount that is ambiguous on its own is read
// with it. Amounts that showed both marks leave it unknown. Any thread (one atomic value).
class PageMoneyNotation {
public:
    void observe(char decimal_mark);
    // The one mark shown so far, or nothing (none shown, or both).
    std::optional<char> decimal_mark() const;
    // A new trade session: nothing shown yet.
    void forget();

private:
    std::atomic<int> shown_{0};  // bit 1: '.', bit 2: ','
};

// The process's notation of the trading page.
PageMoneyNotation& page_money_notation();

// The reader of every amount the page shows (balance, stakes, payouts, profits, cards, the Trade
// Closed popup): read_money_reading with the page's notation, which the text then teaches. The
// amount, or nothing when the text holds no digit, its sign cannot be told, the number is beyond
// the double range, or its separator is ambiguous and the page has not shown its decimal mark.
std::optional<double> read_money_text(std::string_view text);

}  // namespace varnix
