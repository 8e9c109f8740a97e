/*
 * Converts between decimal text, doubles and a 128-bit count of 10^-18 units, calculates with that
 * count, and rounds doubles by two rules. General text passes through parse_digits, whose
 * normalised digits either become units in Decimal::parse or are rounded as digits by
 * round_half_up, which is therefore not bound by Decimal's range. A double is first written as its
 * shortest text, which takes a quick integer route when no rounding is needed and the general
 * parser otherwise. Arithmetic widens to 256 bits, and narrow brings the result back or throws.
 * round_binary shares none of the digit rounding: std::to_chars rounds the exact binary value.
 */
#include "foundation/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/multiprecision/cpp_int.hpp>

#include "foundation/text_chars.hpp"

namespace varnix {
namespace {

__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;
using Wide = boost::multiprecision::int256_t;

// All bits set, shifted right by one, gives 2^127 - 1, about 1.7e38 units or 1.7e20 in value.
constexpr Int128 kInt128Max = static_cast<Int128>(~UInt128(0) >> 1);

// Holds up to n = 38; 10^39 no longer fits in 128 bits, so callers bound n first.
UInt128 pow10(int n) {
    UInt128 p = 1;
    for (int i = 0; i < n; ++i) p *= 10;
    return p;
}

const UInt128 kOne = pow10(Decimal::SCALE);

// A decimal number as text digits: value = (negative ? -1 : 1) * 0.digits * 10^point, where digits
// has no leading zeros (empty means zero).
struct DecimalDigits {
    bool negative = false;
    std::string digits;
    long long point = 0;
};

// Collects the mantissa digits without the point, then normalises them. "-0.0100" collects "00100"
// with int_len 1; two leading zeros go, so point = 1 + 0 - 2 = -1 and digits = "1", which reads as
// -0.1 * 10^-1.
std::optional<DecimalDigits> parse_digits(std::string_view text) {
    text = python_strip(text);
    DecimalDigits out;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        out.negative = text[i] == '-';
        ++i;
    }
    std::string all;
    long long int_len = 0;
    bool seen_point = false;
    bool any_digit = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            all += c;
            any_digit = true;
            if (!seen_point) ++int_len;
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            break;
        }
    }
    // Turns away text with no mantissa digit, such as ".", "-" or "e5"; "5." and "+.5" pass.
    if (!any_digit) {
        return std::nullopt;
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        if (i >= text.size()) {
            return std::nullopt;
        }
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Growth stops once the exponent has ten digits, so a long run of digits cannot
            // overflow, yet the loop still consumes the rest and the text stays valid.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    // Whatever stopped the scan must be the end of the text; a second point or an inner space ends
    // up here.
    if (i != text.size()) {
        return std::nullopt;
    }
    const std::size_t nz = all.find_first_not_of('0');
    if (nz == std::string::npos) {
        return out;  // zero, with its sign
    }
    out.point = int_len + exponent - static_cast<long long>(nz);
    out.digits = all.substr(nz);
    // A nonzero digit exists at this point, so the search succeeds. Decimal::parse relies on the
    // missing trailing zeros to tell an exact tie from something above it.
    const std::size_t last = out.digits.find_last_not_of('0');
    out.digits.resize(last + 1);
    return out;
}

// The shortest round-trip digits of a finite double.
DecimalDigits digits_of(double value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // The dereference needs a finite value, whose scientific text parse_digits accepts;
    // round_half_up filters out the others before calling.
    return *parse_digits(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)));
}

double text_to_double(const std::string& text) {
    double d = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), d);
    if (result.ec == std::errc::result_out_of_range) {
        // Only a magnitude beyond the double range can get here; the value rounds to infinity.
        return text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
    }
    return d;
}

// Integer digits K (no sign) such that the value is K * 10^-places, rounded half up on digits.
std::string round_digits_half_up(const DecimalDigits& d, int places) {
    // Counts the leading digits that survive. For 2.675 at 2 places, digits "2675" and point 1
    // give keep = 3, so "267" is kept and the next digit, 5, makes it "268".
    const long long keep = d.point + places;
    const auto len = static_cast<long long>(d.digits.size());
    // With keep below zero the value is under a tenth of the last place, so it cannot round up.
    if (d.digits.empty() || keep < 0) {
        return "0";
    }
    if (keep >= len) {
        return d.digits + std::string(static_cast<std::size_t>(keep - len), '0');
    }
    std::string kept = d.digits.substr(0, static_cast<std::size_t>(keep));
    if (d.digits[static_cast<std::size_t>(keep)] >= '5') {
        int k = static_cast<int>(kept.size()) - 1;
        // The carry runs left through nines: 99.995 at 2 places keeps "9999", turns it into "0000"
        // and gains a leading 1, giving "10000". An empty kept string takes the same insertion, so
        // 0.005 becomes "1".
        while (k >= 0 && kept[static_cast<std::size_t>(k)] == '9') {
            kept[static_cast<std::size_t>(k)] = '0';
            --k;
        }
        if (k < 0) {
            kept.insert(kept.begin(), '1');
        } else {
            ++kept[static_cast<std::size_t>(k)];
        }
    }
    return kept.empty() ? "0" : kept;
}

double half_up_to_double(const DecimalDigits& d, int places) {
    const std::string k = round_digits_half_up(d, places);
    // The digits and the power of ten reach the parser as one text such as "-268e-2", so binary
    // rounding happens once. The sign is written even for K = 0, which keeps -0.001 as -0.0.
    return text_to_double((d.negative ? "-" : "") + k + "e-" + std::to_string(places));
}

Wide div_half_even(const Wide& n, const Wide& d) {
    // d > 0
    Wide q = n / d;
    Wide r = n % d;
    const Wide twice = 2 * (r < 0 ? Wide(-r) : r);
    // Division truncates toward zero and r takes the sign of n, hence the comparison on its
    // magnitude. For -7 / 2, q = -3 and twice = 2 equals d; q is odd, so it moves to -4. The
    // direction comes from n because q may be 0 and carry no sign.
    if (twice > d || (twice == d && (q & 1) != 0)) {
        q += (n < 0) ? -1 : 1;
    }
    return q;
}

Int128 narrow(const Wide& w) {
    // The accepted range is symmetric and leaves out -2^127, so a stored unit count can be negated
    // without overflow.
    if (w > Wide(kInt128Max) || w < -Wide(kInt128Max)) {
        throw std::overflow_error("Decimal result out of range");
    }
    return static_cast<Int128>(w);
}

// 10^0 .. 10^22: every one is exact in a double.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The units of std::to_chars' shortest text ("-12.5", "1e-05", "1.5e+20") when they need no
// rounding and fit; nothing sends the caller to the general parser.
std::optional<Int128> shortest_text_units(std::string_view text) {
    // Reads the mantissa as an integer and scales it once: "-12.5" gives mantissa 125 and fraction
    // 1, so scale = 17 and the result is -125 * 10^17.
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    std::uint64_t mantissa = 0;
    int digits = 0;
    int fraction = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            point = true;
        } else if (c >= '0' && c <= '9') {
            // Nineteen decimal digits fit in 64 bits; a twentieth might not.
            if (++digits > 19) return std::nullopt;
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
            if (point) ++fraction;
        } else {
            break;
        }
    }
    int exponent = 0;
    if (i < text.size()) {
        if (text[i] != 'e' || i + 2 >= text.size()) return std::nullopt;
        const bool exp_negative = text[i + 1] == '-';
        for (i += 2; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9' || exponent > 1000) return std::nullopt;
            exponent = exponent * 10 + (text[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    // The value is mantissa * 10^(exponent - fraction), and units add 18 more powers. A negative
    // scale would need rounding, and one above 38 would overflow pow10, so both go back to the
    // caller.
    const int scale = Decimal::SCALE + exponent - fraction;
    if (scale < 0 || scale > 38) return std::nullopt;
    const UInt128 factor = pow10(scale);
    // Dividing the limit tests the product before it is formed; the zero check keeps the division
    // defined.
    if (mantissa != 0 && factor > static_cast<UInt128>(kInt128Max) / mantissa) return std::nullopt;
    const auto units = static_cast<Int128>(factor * mantissa);
    return negative ? -units : units;
}

std::string magnitude_digits(Int128 units) {
    // Negating in unsigned arithmetic is defined for every bit pattern, unlike signed negation.
    UInt128 m = units < 0 ? UInt128(0) - static_cast<UInt128>(units) : static_cast<UInt128>(units);
    std::string s;
    // The body runs at least once, so zero yields "0" instead of an empty string.
    do {
        s += static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    std::reverse(s.begin(), s.end());
    return s;
}

// Gives the number of units in one step at that precision: 10^16 for 2 places, 1 for 18. Its range
// check also serves to_fixed, which rounds before it cuts.
UInt128 quantum(int places) {
    if (places < 0 || places > Decimal::SCALE) {
        throw std::invalid_argument("Decimal places must be between 0 and 18");
    }
    return pow10(Decimal::SCALE - places);
}

}  // namespace

// Needs no range check: a 64-bit integer is below 9.3e18 in magnitude, so the product stays below
// 9.3e36.
Decimal Decimal::from_int(std::int64_t value) { return Decimal(static_cast<Units>(value) * static_cast<Units>(kOne)); }

std::optional<Decimal> Decimal::parse(std::string_view text) {
    const auto d = parse_digits(text);
    if (!d) {
        return std::nullopt;
    }
    // An integer count has no negative zero, so "-0" becomes plain zero.
    if (d->digits.empty()) {
        return Decimal();
    }
    // Digits of the unit count: value * 10^18 = 0.digits * 10^(point + 18).
    const long long n = d->point + SCALE;
    // The first digit is nonzero, so n = 40 already means at least 10^39 units. The test also
    // bounds the loop below, whatever exponent the text carried.
    if (n > 39) {
        return std::nullopt;
    }
    UInt128 units = 0;
    bool up = false;
    // For negative n the value is under a tenth of a unit and stays zero.
    if (n >= 0) {
        const auto len = static_cast<long long>(d->digits.size());
        for (long long k = 0; k < n; ++k) {
            const auto digit =
                static_cast<unsigned>(k < len ? d->digits[static_cast<std::size_t>(k)] - '0' : 0);
            if (units > (~UInt128(0) - digit) / 10) {
                return std::nullopt;
            }
            units = units * 10 + digit;
        }
        if (n < len) {
            const char first = d->digits[static_cast<std::size_t>(n)];
            const bool rest = n + 1 < len;  // digits has no trailing zeros
            // Half to even: for 1.5e-18 the digits are "15" and n = 1, so units = 1, the next
            // digit is 5 with nothing after it, and odd 1 goes up to 2. With 0.5e-18 units is 0,
            // which is even, and stays.
            up = first > '5' || (first == '5' && (rest || (units & 1) != 0));
        }
    }
    if (up) ++units;
    if (units > static_cast<UInt128>(kInt128Max)) {
        return std::nullopt;
    }
    const auto signed_units = static_cast<Units>(units);
    return Decimal(d->negative ? -signed_units : signed_units);
}

Decimal Decimal::from_text(std::string_view text) {
    auto d = parse(text);
    if (!d) {
        throw std::invalid_argument("Not a decimal number: '" + std::string(text) + "'");
    }
    return *d;
}

std::optional<Decimal> Decimal::try_from_double(double value) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    // A refusal here is not a failure: parse then rounds what lies beyond the 18th place, so 1e-19
    // becomes zero, or rejects what is out of range.
    if (const auto units = shortest_text_units(text)) return Decimal(*units);
    return parse(text);
}

Decimal Decimal::from_double(double value) {
    auto d = try_from_double(value);
    if (!d) {
        throw std::invalid_argument("Cannot represent the double as a decimal");
    }
    return *d;
}

double Decimal::to_double() const {
    // Exact fast case: a mantissa below 2^53 times an exact power of ten is one correctly rounded
    // division, the same double the text road gives.
    UInt128 m = units_ < 0 ? UInt128(0) - static_cast<UInt128>(units_) : static_cast<UInt128>(units_);
    int places = SCALE;
    // Removing trailing zeros shrinks the mantissa so that more values meet the 2^53 limit: 2.675
    // becomes 2675 with places = 3, hence 2675 / 1000. Zero is excluded because it would divide
    // forever down to places 0 for nothing.
    while (places > 0 && m != 0 && m % 10 == 0) {
        m /= 10;
        --places;
    }
    if (m < (UInt128(1) << 53)) {
        const double magnitude = static_cast<double>(static_cast<std::uint64_t>(m)) / kExactPowersOfTen[places];
        return units_ < 0 ? -magnitude : magnitude;
    }
    return text_to_double((units_ < 0 ? "-" : "") + magnitude_digits(units_) + "e-18");
}

std::string Decimal::to_string() const {
    std::string digits = magnitude_digits(units_);
    // Pads to at least 19 digits so that one is left before the point: 0.5 has 18 digits and gains
    // a leading zero.
    if (digits.size() <= static_cast<std::size_t>(SCALE)) {
        digits.insert(0, static_cast<std::size_t>(SCALE) + 1 - digits.size(), '0');
    }
    std::string out = units_ < 0 ? "-" : "";
    const std::size_t int_len = digits.size() - static_cast<std::size_t>(SCALE);
    out.append(digits, 0, int_len);
    std::string frac = digits.substr(int_len);
    const std::size_t last = frac.find_last_not_of('0');
    if (last != std::string::npos) {
        out += '.';
        out.append(frac, 0, last + 1);
    }
    return out;
}

std::string Decimal::to_fixed(int places) const {
    const Decimal q = quantize_half_up(places);
    std::string digits = magnitude_digits(q.units_);
    if (digits.size() <= static_cast<std::size_t>(SCALE)) {
        digits.insert(0, static_cast<std::size_t>(SCALE) + 1 - digits.size(), '0');
    }
    const std::size_t int_len = digits.size() - static_cast<std::size_t>(SCALE);
    // The sign comes from the rounded value, so -0.001 at 2 places prints "0.00", whereas
    // round_binary_text keeps the minus.
    std::string out = q.units_ < 0 ? "-" : "";
    out.append(digits, 0, int_len);
    if (places > 0) {
        out += '.';
        out.append(digits, int_len, static_cast<std::size_t>(places));
    }
    return out;
}

Decimal Decimal::quantize_half_up(int places) const {
    const UInt128 q = quantum(places);
    // Working on the magnitude makes ties go away from zero on both sides: -0.125 leaves r equal
    // to half of q and becomes -0.13.
    UInt128 m = units_ < 0 ? UInt128(0) - static_cast<UInt128>(units_) : static_cast<UInt128>(units_);
    const UInt128 r = m % q;
    m -= r;
    if (2 * r >= q) m += q;
    if (m > static_cast<UInt128>(kInt128Max)) {
        throw std::overflow_error("Decimal result out of range");
    }
    const auto s = static_cast<Units>(m);
    return Decimal(units_ < 0 ? -s : s);
}

Decimal Decimal::quantize_ceiling(int places) const {
    const auto q = static_cast<Units>(quantum(places));
    const Units r = units_ % q;  // sign of units_
    if (r > 0) {
        // The limit is rearranged so that the signed addition happens only once it is known to
        // fit.
        if (units_ > kInt128Max - (q - r)) {
            throw std::overflow_error("Decimal result out of range");
        }
        return Decimal(units_ + (q - r));
    }
    // A negative remainder is simply removed, which moves the value up: -0.6667 becomes -0.66. A
    // zero remainder changes nothing.
    return Decimal(units_ - r);
}

Decimal Decimal::abs() const { return units_ < 0 ? -*this : *this; }

Decimal Decimal::operator-() const { return Decimal(-units_); }

// Widening comes first because signed 128-bit overflow would be undefined before narrow could test
// it.
Decimal operator+(const Decimal& a, const Decimal& b) { return Decimal(narrow(Wide(a.units_) + Wide(b.units_))); }

Decimal operator-(const Decimal& a, const Decimal& b) { return Decimal(narrow(Wide(a.units_) - Wide(b.units_))); }

Decimal operator*(const Decimal& a, const Decimal& b) {
    // Multiplying two unit counts gives units of 10^-36; dividing by 10^18 restores the scale,
    // with the only rounding.
    return Decimal(narrow(div_half_even(Wide(a.units_) * Wide(b.units_), Wide(kOne))));
}

Decimal operator/(const Decimal& a, const Decimal& b) {
    if (b.units_ == 0) {
        throw std::domain_error("Decimal division by zero");
    }
    Wide n = Wide(a.units_) * Wide(kOne);
    Wide d = Wide(b.units_);
    // div_half_even requires a positive divisor, so the sign moves to the numerator.
    if (d < 0) {
        n = -n;
        d = -d;
    }
    return Decimal(narrow(div_half_even(n, d)));
}

bool within(const Decimal& a, const Decimal& b, const Decimal& tolerance) { return (a - b).abs() <= tolerance; }

bool decimal_within(double a, double b, double tolerance) {
    const auto da = Decimal::try_from_double(a);
    const auto db = Decimal::try_from_double(b);
    const auto dt = Decimal::try_from_double(tolerance);
    if (!da || !db || !dt) {
        return false;
    }
    // Two operands of opposite sign can differ by more than the range holds; such a gap exceeds
    // every representable tolerance, so false is the correct answer.
    try {
        return within(*da, *db, *dt);
    } catch (const std::overflow_error&) {
        return false;
    }
}

double round_half_up(double value, int places) {
    if (!std::isfinite(value)) {
        return value;
    }
    return half_up_to_double(digits_of(value), std::max(places, 0));
}

std::optional<double> round_half_up(std::string_view text, int places) {
    const auto d = parse_digits(text);
    // 0.digits * 10^309 is beyond the largest double; rounding would first spell out every digit
    // the exponent asks for.
    if (!d || d->point > std::numeric_limits<double>::max_exponent10 + 1) {
        return std::nullopt;
    }
    return half_up_to_double(*d, std::max(places, 0));
}

double round_binary(double value, int places) {
    if (!std::isfinite(value)) {
        return value;
    }
    places = std::max(places, 0);
    if (places > 1100) {
        return value;  // finer than any double's last binary digit
    }
    return text_to_double(round_binary_text(value, places));
}

std::string round_binary_text(double value, int places) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    places = std::max(places, 0);
    // 309 integer digits at most, a sign and a point.
    std::string buf(static_cast<std::size_t>(places) + 340, '\0');
    // The precision argument makes to_chars round the exact binary value, and the buffer is sized
    // so that the text fits.
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, places);
    buf.resize(static_cast<std::size_t>(result.ptr - buf.data()));
    return buf;
}

}  // namespace varnix
