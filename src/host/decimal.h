// Decimal: an exact decimal number, mantissa x 10^exp, for the tag value rules.
//
// Small mantissas live in a 128-bit integer; anything larger moves to GMP (kept out of this header).
// Addition, subtraction and multiplication are exact; Div rounds the quotient to 16 places and Round
// to n places, both half away from zero (a negative n rounds to tens, hundreds, ...).
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host {

class Decimal {
 public:
  Decimal() = default;
  static Decimal FromInt64(int64_t v) { return Decimal(v, 0); }
  static Decimal FromUint64(uint64_t v) { return Decimal(static_cast<__int128>(v), 0); }
  // The decimal with the fewest digits that reads back as `d` (as a double, or as a float when is32);
  // none for NaN and infinities, which no decimal stands for.
  static std::optional<Decimal> FromDouble(double d);
  static std::optional<Decimal> FromFloat(float f);
  // Parses plain or exponent decimal text ("-12.50", "1e-7"); false when it is not a number, or when
  // its exponent lies beyond ±kMaxParseExponent (the plain text of 1e-99999999 alone would take 100 MB).
  static constexpr int32_t kMaxParseExponent = 10000;
  static bool Parse(std::string_view text, Decimal& out);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  // The quotient rounded to 16 decimal places, half away from zero. Division by zero gives 0.
  Decimal Div(const Decimal& o) const;
  // Rounded to `places` decimal places, half away from zero. Places below -kMaxRoundPlaces count as
  // -kMaxRoundPlaces (the exponent of the result has to fit in 32 bits).
  Decimal Round(int32_t places) const;
  static constexpr int32_t kMaxRoundPlaces = INT32_MAX;

  int Sign() const;
  bool IsZero() const { return Sign() == 0; }
  std::strong_ordering operator<=>(const Decimal& o) const;
  bool operator==(const Decimal& o) const { return (*this <=> o) == 0; }

  // The nearest double.
  double ToDouble() const;
  // Plain decimal text without trailing zeros after the point ("1.235", "550", "-0.0001").
  std::string String() const;

  struct Big;  // GMP mantissa

 private:
  Decimal(__int128 m, int32_t exp) : m_(m), exp_(exp) {}
  Decimal(std::shared_ptr<const Big> big, int32_t exp);

  __int128 m_ = 0;
  int32_t exp_ = 0;
  std::shared_ptr<const Big> big_;  // set when the mantissa does not fit m_

  friend struct DecimalOps;
};

}  // namespace host
