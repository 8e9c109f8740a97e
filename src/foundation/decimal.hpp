// Money arithmetic: an exact fixed-point decimal, and the two rounding rules money code uses.
//
// Decimal holds a value as an integer count of 10^-18 units, so every amount the program meets
// (stakes, balances, payout rates, any double's shortest text down to 1e-18) is exact and sums are
// exact. Products and quotients are rounded half to even at the 18th place. The range is about
// +-1.7e20; leaving it throws std::overflow_error.
//
// A double enters through its shortest round-trip text (std::to_chars), so the double 2.675 is the
// decimal 2.675, not the binary value 2.67499999999999982236431605997495353221893310546875.
//
// Two rounding rules, deliberately different, each with its own name:
//   round_half_up(2.675) == 2.68   decimal half up (ties away from zero) on the shortest text;
//                                  the rule of stakes, profits and the martingale ladder.
//   round_binary(2.675)  == 2.67   nearest to the exact binary value, exact ties to even, as a
//                                  correctly rounded "%.2f" prints it; projected and summary figures.
//
// Values are immutable; any thread may use them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnix {

class Decimal {
public:
    static constexpr int SCALE = 18;

    constexpr Decimal() = default;

    static Decimal from_int(std::int64_t value);

    // Decimal text: optional white space, sign, digits with an optional point, optional exponent
    // ("12", "-0.5", " 2.675 ", "1e-05", "+.5"). Digits beyond the 18th place are rounded half to
    // even. Nothing for anything else (empty, words, NaN, Infinity, out of range).
    static std::optional<Decimal> parse(std::string_view text);
    // parse, throwing std::invalid_argument naming the text.
    static Decimal from_text(std::string_view text);

    // Through the shortest text that reads back as `value`. Nothing for NaN, infinities and values
    // out of range.
    static std::optional<Decimal> try_from_double(double value);
    // try_from_double, throwing std::invalid_argument.
    static Decimal from_double(double value);

    // The nearest double.
    double to_double() const;
    // Exact positional text with no trailing zeros: "2.68", "-0.5", "3".
    std::string to_string() const;
    // Half-up rounded to `places`, with exactly that many digits after the point: "2.60".
    std::string to_fixed(int places = 2) const;

    // Rounded to `places` (0..18) after the point, ties away from zero: -0.125 -> -0.13.
    Decimal quantize_half_up(int places = 2) const;
    // Rounded up toward +infinity to `places` (0..18) after the point.
    Decimal quantize_ceiling(int places = 2) const;

    Decimal abs() const;
    int sign() const { return units_ > 0 ? 1 : (units_ < 0 ? -1 : 0); }
    bool is_zero() const { return units_ == 0; }

    Decimal operator-() const;
    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    // Throws std::domain_error when b is zero.
    friend Decimal operator/(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
    Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
    Decimal& operator*=(const Decimal& b) { return *this = *this * b; }
    Decimal& operator/=(const Decimal& b) { return *this = *this / b; }

    friend bool operator==(const Decimal& a, const Decimal& b) { return a.units_ == b.units_; }
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
        return a.units_ < b.units_ ? std::strong_ordering::less
                                   : (a.units_ > b.units_ ? std::strong_ordering::greater
                                                          : std::strong_ordering::equal);
    }

private:
    __extension__ using Units = __int128;
    explicit Decimal(Units units) : units_(units) {}
    Units units_ = 0;
};

// |a - b| <= tolerance, exactly.
bool within(const Decimal& a, const Decimal& b, const Decimal& tolerance);

// The same test for doubles, each read through its shortest text (so 1.00 and 1.02 are within
// 0.02, which binary subtraction would deny). False when any of them is not finite or out of range.
bool decimal_within(double a, double b, double tolerance);

// Decimal half up on the shortest text of `value`: 2.675 -> 2.68, 1.005 -> 1.01, -2.675 -> -2.68,
// 0.0049999 -> 0.0. NaN and infinities come back unchanged; works over the whole double range.
double round_half_up(double value, int places = 2);

// The same rule on decimal text (surrounding white space allowed); nothing when the text is not a
// finite decimal number or its magnitude is beyond the double range (1e309, 1e9999999999).
std::optional<double> round_half_up(std::string_view text, int places = 2);

// Nearest multiple of 10^-places to the exact binary value, exact ties to even: 2.675 -> 2.67,
// 0.125 -> 0.12, 0.375 -> 0.38. This is Python's round(value, places). NaN and infinities come back
// unchanged; `places` below 0 counts as 0.
double round_binary(double value, int places = 2);

// round_binary's rule as fixed-point text with exactly `places` digits after the point (as Python's
// f"{value:.2f}" prints it): no grouping, a leading "-" for negative values, which a value rounding
// to zero keeps (-0.001 -> "-0.00"); "nan", "inf" and "-inf" for the non-finite values. `places`
// below 0 counts as 0.
std::string round_binary_text(double value, int places = 2);

}  // namespace varnix
