#include "common/decimal.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace tarvex {

namespace {

using Int = Decimal::Int;

constexpr int kCachedPowers = 80;

// 10^n; the small powers are built once and shared read-only.
const Int& Pow10Cached(int n) {
  static const std::array<Int, kCachedPowers> table = [] {
    std::array<Int, kCachedPowers> t;
    t[0] = 1;
    for (int i = 1; i < kCachedPowers; ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return table[n];
}

Int Pow10(int64_t n) {
  if (n < kCachedPowers) return Pow10Cached(static_cast<int>(n));
  return boost::multiprecision::pow(Int(10), static_cast<unsigned>(n));
}

// c * 10^n for n >= 0.
Int Scale(const Int& c, int64_t n) {
  if (n == 0 || c.is_zero()) return c;
  if (n < kCachedPowers) return c * Pow10Cached(static_cast<int>(n));
  return c * Pow10(n);
}

// Both coefficients brought to the smaller exponent.
void Align(const Decimal& a, const Decimal& b, Int& ca, Int& cb, int32_t& exp) {
  if (a.exponent() == b.exponent()) {
    ca = a.coefficient();
    cb = b.coefficient();
    exp = a.exponent();
  } else if (a.exponent() < b.exponent()) {
    ca = a.coefficient();
    cb = Scale(b.coefficient(), int64_t{b.exponent()} - a.exponent());
    exp = a.exponent();
  } else {
    ca = Scale(a.coefficient(), int64_t{a.exponent()} - b.exponent());
    cb = b.coefficient();
    exp = b.exponent();
  }
}

// Number of decimal digits of |c| (1 for 0).
// GCC 12 reports a false "maybe uninitialized" inside Boost's copy of a cpp_int here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int64_t DigitCount(const Int& c) {
  if (c.is_zero()) return 1;
  Int a = abs(c);
  // log10(2) estimate from the bit length, corrected by one comparison.
  int64_t bits = static_cast<int64_t>(msb(a)) + 1;
  int64_t est = (bits - 1) * 30103 / 100000 + 1;  // <= true digit count
  return a >= Pow10(est) ? est + 1 : est;
}
#pragma GCC diagnostic pop

// Divides num by den (den != 0), rounding the quotient half away from zero.
Int DivRound(const Int& num, const Int& den) {
  Int q, r;
  divide_qr(num, den, q, r);
  if (!r.is_zero()) {
    Int twice = abs(r) * 2;
    if (twice >= abs(den)) q += (num.sign() == den.sign()) ? 1 : -1;
  }
  return q;
}

template <class F>
std::optional<Decimal> FromShortest(F v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return Decimal();
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  bool neg = *p == '-';
  if (neg) ++p;
  uint64_t digits = 0;
  int nd = 0;
  for (; *p != 'e'; ++p) {
    if (*p == '.') continue;
    digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    ++nd;
  }
  ++p;  // 'e'
  if (*p == '+') ++p;
  int exp10 = 0;
  std::from_chars(p, r.ptr, exp10);
  Int c(digits);
  if (neg) c = -c;
  return Decimal(std::move(c), exp10 - (nd - 1));
}

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

std::optional<Decimal> Decimal::FromDouble(double v) { return FromShortest(v); }
std::optional<Decimal> Decimal::FromFloat(float v) { return FromShortest(v); }

std::optional<Decimal> Decimal::Parse(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  std::string digits;
  int64_t exp = 0;
  bool any = false, point = false;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (ch >= '0' && ch <= '9') {
      any = true;
      if (!(digits.empty() && ch == '0')) digits.push_back(ch);  // no leading zeros
      if (point) --exp;
    } else if (ch == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    int64_t e = 0;
    bool eneg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) eneg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      e = e * 10 + (s[i] - '0');
      if (e > std::numeric_limits<int32_t>::max()) return std::nullopt;
    }
    exp += eneg ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  if (exp < std::numeric_limits<int32_t>::min() || exp > std::numeric_limits<int32_t>::max()) return std::nullopt;
  Int c = digits.empty() ? Int(0) : Int(digits);
  if (neg) c = -c;
  return Decimal(std::move(c), static_cast<int32_t>(exp));
}

Decimal Decimal::operator+(const Decimal& o) const {
  Int a, b;
  int32_t e;
  Align(*this, o, a, b, e);
  return Decimal(a + b, e);
}

Decimal Decimal::operator-(const Decimal& o) const {
  Int a, b;
  int32_t e;
  Align(*this, o, a, b, e);
  return Decimal(a - b, e);
}

Decimal Decimal::operator*(const Decimal& o) const { return Decimal(coef_ * o.coef_, exp_ + o.exp_); }

std::optional<Decimal> Decimal::Div(const Decimal& o) const {
  if (o.coef_.is_zero()) return std::nullopt;
  // quotient * 10^16 = (a / b) * 10^(ea - eb + 16)
  int64_t s = int64_t{exp_} - o.exp_ + kDivisionPlaces;
  Int q = s >= 0 ? DivRound(Scale(coef_, s), o.coef_) : DivRound(coef_, Scale(o.coef_, -s));
  return Decimal(std::move(q), -kDivisionPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  int64_t target = -int64_t{places};  // exponent of the last kept digit
  if (exp_ >= target) return *this;   // already exact at that many places
  int64_t drop = target - exp_;       // digits to remove
  if (drop > DigitCount(coef_)) return Decimal();  // less than half a unit: rounds to 0
  Int q = DivRound(coef_, Pow10(drop));
  if (q.is_zero()) return Decimal();
  return Decimal(std::move(q), static_cast<int32_t>(target));
}

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  int sa = coef_.sign(), sb = o.coef_.sign();
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  if (exp_ != o.exp_) {
    // Different magnitudes decide without scaling.
    int64_t ma = DigitCount(coef_) + exp_, mb = DigitCount(o.coef_) + o.exp_;
    if (ma != mb) return sa > 0 ? (ma <=> mb) : (mb <=> ma);
  }
  Int a, b;
  int32_t e;
  Align(*this, o, a, b, e);
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

double Decimal::ToDouble() const {
  if (coef_.is_zero()) return 0.0;
  // Exact operands and one correctly rounded operation: the nearest double.
  if (exp_ >= -22 && exp_ <= 22 && msb(abs(coef_)) < 53) {
    double c = coef_.convert_to<double>();  // exact below 2^53
    return exp_ >= 0 ? c * kExactPow10[exp_] : c / kExactPow10[-exp_];
  }
  std::string s = coef_.str();
  s.push_back('e');
  s += std::to_string(exp_);
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: overflow to infinity, underflow to zero.
    int64_t magnitude = DigitCount(coef_) + exp_;
    d = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return coef_.sign() < 0 ? -d : d;
  }
  return d;
}

std::string Decimal::String() const {
  if (coef_.is_zero()) return "0";
  std::string digits = Int(abs(coef_)).str();
  std::string out = coef_.sign() < 0 ? "-" : "";
  if (exp_ >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  size_t frac = static_cast<size_t>(-int64_t{exp_});
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out += digits.substr(0, digits.size() - frac);
    out.push_back('.');
    out += digits.substr(digits.size() - frac);
  }
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace tarvex
