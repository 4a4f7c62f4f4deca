#pragma once
// Exact decimal numbers: an unbounded integer coefficient times a power of ten.
// Configured constants behave as written (0.1 is exactly 0.1), not as their
// nearest doubles; only division and rounding lose digits, by fixed rules.
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/multiprecision/cpp_int.hpp>

namespace tarvex {

class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;

  // Places kept by division, rounded half away from zero.
  static constexpr int32_t kDivisionPlaces = 16;

  Decimal() = default;  // 0
  Decimal(Int coefficient, int32_t exponent);
  Decimal(const Decimal& o) : small_(o.small_), exp_(o.exp_), big_(o.big_ ? std::make_unique<Int>(*o.big_) : nullptr) {}
  Decimal(Decimal&&) noexcept = default;
  Decimal& operator=(const Decimal& o) {
    if (this != &o) *this = Decimal(o);
    return *this;
  }
  Decimal& operator=(Decimal&&) noexcept = default;
  ~Decimal() = default;

  // Exactly v, for every integer width, signed or unsigned.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  static Decimal FromInt(I v) {
    if constexpr (std::is_signed_v<I> || sizeof(I) < sizeof(int64_t)) {
      return Decimal(static_cast<int64_t>(v), 0, SmallTag{});
    } else {
      if (v <= static_cast<I>(INT64_MAX)) return Decimal(static_cast<int64_t>(v), 0, SmallTag{});
      return Decimal(Int(v), 0);
    }
  }
  // The shortest decimal that reads back as the same double / float; nothing for NaN and infinities.
  static std::optional<Decimal> FromDouble(double v);
  static std::optional<Decimal> FromFloat(float v);
  // A decimal literal: [-+]digits[.digits][e[-+]digits]. Nothing when malformed.
  static std::optional<Decimal> Parse(std::string_view s);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal operator-() const;
  // The quotient rounded to 16 places, half away from zero. Nothing when o is 0.
  std::optional<Decimal> Div(const Decimal& o) const;
  // Rounded half away from zero to `places` digits after the point; 0 rounds to
  // units, -1 to tens.
  Decimal Round(int32_t places) const;

  std::strong_ordering operator<=>(const Decimal& o) const;
  bool operator==(const Decimal& o) const { return (*this <=> o) == std::strong_ordering::equal; }

  // The double nearest to the exact value (ties to even); overflows to +-inf.
  double ToDouble() const;
  // Plain notation without trailing zeros after the point: "-12.5", "1200", "0.0001".
  std::string String() const;

  int sign() const { return big_ ? big_->sign() : (small_ > 0) - (small_ < 0); }
  Int coefficient() const { return big_ ? *big_ : Int(small_); }
  int32_t exponent() const { return exp_; }

 private:
  friend struct DecimalOps;
  struct SmallTag {};
  Decimal(int64_t c, int32_t e, SmallTag) : small_(c), exp_(e) {}

  // Coefficients that fit in 64 bits (nearly all values a tag sees) take a fast
  // path in 64-bit arithmetic, 128-bit where a result overflows that, and cost
  // nothing to copy; larger ones live in big_, on the heap.
  int64_t small_ = 0;
  int32_t exp_ = 0;
  std::unique_ptr<Int> big_;  // the coefficient when it does not fit in small_
};

}  // namespace tarvex
