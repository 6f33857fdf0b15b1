/*
 * Does exact decimal arithmetic on a mantissa and a power of ten. The operators forward to
 * DecimalOps, which first tries overflow-checked 128-bit arithmetic and repeats the work in GMP
 * when an operand or an intermediate does not fit. GMP results go through make, which moves them
 * back to the small form where possible. Values are not normalized: 15e-1 and 150e-2 are both 1.5,
 * so comparison and addition first bring both operands to one exponent.
 */
#include "host/decimal.h"

#include <gmpxx.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace host {

// Decimals hold this through a shared pointer to const, so copies share one mantissa and v must
// not change once a Decimal owns it.
struct Decimal::Big {
  mpz_class v;
};

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// 10^38 is the largest power of ten that a signed 128-bit integer holds, so every table lookup
// must be guarded by this bound.
constexpr int kMaxPow = 38;

struct Pow10Table {
  i128 p[kMaxPow + 1];
  constexpr Pow10Table() : p() {
    i128 v = 1;
    for (int i = 0; i <= kMaxPow; ++i) {
      p[i] = v;
      // No multiplication after the last entry: 10^39 would overflow, which is an error in a
      // constexpr evaluation.
      if (i < kMaxPow) v *= 10;
    }
  }
};
constexpr Pow10Table kPow10;

// Bits needed for the magnitude; values that need more than this live in GMP.
constexpr size_t kSmallBits = 125;

// Negates in unsigned arithmetic, so even the smallest i128, which has no positive counterpart,
// gives its right magnitude.
u128 uabs(i128 v) { return v < 0 ? u128(0) - u128(v) : u128(v); }

void toMpz(i128 v, mpz_class& out) {
  u128 a = uabs(v);
  uint64_t limbs[2] = {static_cast<uint64_t>(a), static_cast<uint64_t>(a >> 64)};
  // Order -1 means the low limb comes first, matching the array above. The import reads magnitudes
  // only, hence the sign is applied afterwards.
  mpz_import(out.get_mpz_t(), 2, -1, sizeof(uint64_t), 0, 0, limbs);
  if (v < 0) out = -out;
}

// The bit count ignores the sign. Staying at 125 bits keeps the magnitude clear of the sign bit,
// so fromMpz can negate it without overflow.
bool fitsSmall(const mpz_class& v) { return mpz_sizeinbase(v.get_mpz_t(), 2) <= kSmallBits; }

// Requires fitsSmall(v): the export writes as many limbs as the number has, and there is room for
// two. Zero exports no limbs, so the zeroed array is what makes the result 0.
i128 fromMpz(const mpz_class& v) {
  uint64_t limbs[2] = {0, 0};
  size_t count = 0;
  mpz_export(limbs, &count, -1, sizeof(uint64_t), 0, 0, v.get_mpz_t());
  i128 a = static_cast<i128>((u128(limbs[1]) << 64) | limbs[0]);
  return sgn(v) < 0 ? -a : a;
}

void pow10Mpz(unsigned long k, mpz_class& out) { mpz_ui_pow_ui(out.get_mpz_t(), 10, k); }

// Appends the decimal digits of |v|.
void appendDigits(std::string& out, i128 v) {
  u128 a = uabs(v);
  char buf[48];
  char* p = buf + sizeof buf;
  // The loop body runs at least once, so zero yields "0", the text that String tests for.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(a % 10));
    a /= 10;
  } while (a != 0);
  out.append(p, buf + sizeof buf);
}

// Rounds num/den half away from zero (den != 0).
i128 divRoundSmall(i128 num, i128 den) {
  i128 q = num / den, r = num % den;
  u128 ar = uabs(r), ad = uabs(den);
  // Compares the remainder with half the divisor without doubling it, which could overflow. 25/10
  // has quotient 2 and remainder 5, and 5 >= 10 - 5 gives 3. The direction comes from the
  // operands' signs because the quotient may be 0 and carry none: -5/10 becomes -1.
  if (ar >= ad - ar) q += ((num < 0) != (den < 0)) ? -1 : 1;
  return q;
}

void divRoundBig(const mpz_class& num, const mpz_class& den, mpz_class& q) {
  mpz_class r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  mpz_class ar = abs(r), ad = abs(den);
  if (ar * 2 >= ad) {
    if ((sgn(num) < 0) != (sgn(den) < 0))
      --q;
    else
      ++q;
  }
}

}  // namespace

// The GMP side of every operation: used when an operand or a result leaves the 128-bit range.
struct DecimalOps {
  static void big(const Decimal& d, mpz_class& out) {
    if (d.big_)
      out = d.big_->v;
    else
      toMpz(d.m_, out);
  }
  // Picks the storage by size, so a GMP result that shrank to 125 bits or fewer returns to the
  // fast path.
  static Decimal make(mpz_class v, int32_t exp) {
    if (fitsSmall(v)) return Decimal(fromMpz(v), exp);
    auto b = std::make_shared<Decimal::Big>();
    b->v = std::move(v);
    return Decimal(std::shared_ptr<const Decimal::Big>(std::move(b)), exp);
  }
  // Both mantissas at the smaller exponent.
  static int32_t align(const Decimal& a, const Decimal& b, mpz_class& x, mpz_class& y) {
    big(a, x);
    big(b, y);
    // Only the operand with the larger exponent is scaled up, so nothing is lost: 1.5 (15e-1) and
    // 2 (2e0) become 15 and 20 at exponent -1.
    int32_t e = std::min(a.exp_, b.exp_);
    mpz_class p;
    if (a.exp_ > e) {
      pow10Mpz(static_cast<unsigned long>(a.exp_ - e), p);
      x *= p;
    }
    if (b.exp_ > e) {
      pow10Mpz(static_cast<unsigned long>(b.exp_ - e), p);
      y *= p;
    }
    return e;
  }
  // Small mantissas at the smaller exponent; false when they do not fit.
  static bool alignSmall(const Decimal& a, const Decimal& b, i128& x, i128& y, int32_t& e) {
    if (a.big_ || b.big_) return false;
    x = a.m_;
    y = b.m_;
    e = std::min(a.exp_, b.exp_);
    // The differences are taken in 64 bits because two 32-bit exponents can lie further apart than
    // 32 bits can express.
    int64_t da = int64_t(a.exp_) - e, db = int64_t(b.exp_) - e;
    if (da > kMaxPow || db > kMaxPow) return false;
    if (da && __builtin_mul_overflow(x, kPow10.p[da], &x)) return false;
    if (db && __builtin_mul_overflow(y, kPow10.p[db], &y)) return false;
    return true;
  }
  enum class Op { Add, Subtract };
  static Decimal add(const Decimal& a, const Decimal& b, Op op) {
    const bool negate = op == Op::Subtract;
    i128 x, y, r;
    int32_t e;
    if (alignSmall(a, b, x, y, e)) {
      bool ovf = negate ? __builtin_sub_overflow(x, y, &r) : __builtin_add_overflow(x, y, &r);
      // A sum that fits 128 bits but needs more than 125 is discarded here and computed again in
      // GMP.
      if (!ovf && uabs(r) >> kSmallBits == 0) return Decimal(r, e);
    }
    mpz_class X, Y;
    e = align(a, b, X, Y);
    return make(negate ? mpz_class(X - Y) : mpz_class(X + Y), e);
  }
  static Decimal mul(const Decimal& a, const Decimal& b) {
    int32_t e = a.exp_ + b.exp_;
    if (!a.big_ && !b.big_) {
      i128 r;
      if (!__builtin_mul_overflow(a.m_, b.m_, &r) && uabs(r) >> kSmallBits == 0) return Decimal(r, e);
    }
    mpz_class X, Y;
    big(a, X);
    big(b, Y);
    return make(X * Y, e);
  }
  static Decimal div16(const Decimal& a, const Decimal& b) {
    constexpr int32_t places = 16;
    if (b.Sign() == 0) return Decimal();
    // The power of ten that puts the quotient at exponent -16. For 1/3 it is 16: 10^16 / 3 rounds
    // to 3333333333333333, read as 0.3333333333333333. When it is negative the divisor is scaled
    // instead, so no digit of the dividend is dropped before the single rounding.
    int64_t s = int64_t(a.exp_) - b.exp_ + places;
    if (!a.big_ && !b.big_ && s >= -kMaxPow && s <= kMaxPow) {
      i128 num = a.m_, den = b.m_;
      bool ok =
          s >= 0 ? !__builtin_mul_overflow(num, kPow10.p[s], &num) : !__builtin_mul_overflow(den, kPow10.p[-s], &den);
      if (ok) return Decimal(divRoundSmall(num, den), -places);
    }
    mpz_class num, den, p, q;
    big(a, num);
    big(b, den);
    pow10Mpz(static_cast<unsigned long>(s >= 0 ? s : -s), p);
    if (s >= 0)
      num *= p;
    else
      den *= p;
    divRoundBig(num, den, q);
    return make(std::move(q), -places);
  }
  static Decimal round(const Decimal& a, int32_t places) {
    places = std::max(places, -Decimal::kMaxRoundPlaces);  // -places must fit the exponent
    int64_t k = -int64_t(places) - a.exp_;                 // digits to drop
    // Nothing to drop: the value is returned as it is, without padding zeros.
    if (k <= 0) return a;
    if (!a.big_) {
      if (k > kMaxPow) return Decimal();  // |m| < 10^38 <= 10^k / 2
      // 1.235 to 2 places is 1235e-3 with k = 1: 1235 / 10 rounds to 124, giving 1.24.
      return Decimal(divRoundSmall(a.m_, kPow10.p[k]), -places);
    }
    mpz_class num, p, q;
    big(a, num);
    // |m| < 10^digits <= 10^k / 2: nothing is left (and no huge power of ten is built).
    if (static_cast<uint64_t>(k) > mpz_sizeinbase(num.get_mpz_t(), 10) + 1) return Decimal();
    pow10Mpz(static_cast<unsigned long>(k), p);
    divRoundBig(num, p, q);
    return make(std::move(q), -places);
  }
  static int cmp(const Decimal& a, const Decimal& b) {
    i128 x, y;
    int32_t e;
    if (alignSmall(a, b, x, y, e)) return x < y ? -1 : (x > y ? 1 : 0);
    // Different signs settle the order without building a power of ten, which can be huge for
    // distant exponents.
    int sa = a.Sign(), sb = b.Sign();
    if (sa != sb) return sa < sb ? -1 : 1;
    mpz_class X, Y;
    align(a, b, X, Y);
    int c = ::cmp(X, Y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  static void digits(const Decimal& d, std::string& out) {
    if (!d.big_) {
      appendDigits(out, d.m_);
      return;
    }
    mpz_class a = abs(d.big_->v);
    out += a.get_str(10);
  }
};

// Leaves m_ at 0, so code must test big_ before it trusts m_.
Decimal::Decimal(std::shared_ptr<const Big> big, int32_t exp) : exp_(exp), big_(std::move(big)) {}

namespace {
// Reads the shortest scientific form that to_chars writes: [-]d[.ddd]e(+|-)xx, at most 17 digits.
Decimal fromScientific(const char* p, const char* end, Decimal (*make)(int64_t, int32_t)) {
  bool neg = *p == '-';
  if (neg) ++p;
  int64_t m = 0;
  int frac = 0;
  bool point = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      point = true;
      continue;
    }
    m = m * 10 + (*p - '0');
    if (point) ++frac;
  }
  int32_t e = 0;
  if (p < end) {
    ++p;
    bool eneg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    if (eneg) e = -e;
  }
  // Each digit after the point lowers the exponent by one: "1.25e+02" gives m = 125, frac = 2, e =
  // 2, hence 125e0.
  return make(neg ? -m : m, e - frac);
}
}  // namespace

std::optional<Decimal> Decimal::FromDouble(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // Whole numbers below 2^53 are exact as integers and skip the text round trip; negative zero
  // becomes plain 0 here.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
    return Decimal(static_cast<i128>(static_cast<int64_t>(d)), 0);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // The lambda is written inside a member function, so it may call the private constructor that
  // fromScientific cannot reach.
  return fromScientific(buf, r.ptr, [](int64_t m, int32_t e) { return Decimal(static_cast<i128>(m), e); });
}

std::optional<Decimal> Decimal::FromFloat(float f) {
  if (!std::isfinite(f)) return std::nullopt;
  if (f == std::trunc(f) && std::fabs(f) < 16777216.0f) return Decimal(static_cast<i128>(static_cast<int64_t>(f)), 0);
  char buf[64];
  // The float is printed as a float, not widened: 0.1f gives 1e-01, while its double form would
  // give 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return fromScientific(buf, r.ptr, [](int64_t m, int32_t e) { return Decimal(static_cast<i128>(m), e); });
}

// `out` is written only on success. A sign, ".5" and "5." are accepted; blanks are not.
bool Decimal::Parse(std::string_view s, Decimal& out) {
  size_t i = 0, n = s.size();
  bool neg = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // Significant digits go into a 128-bit mantissa; longer inputs are collected as text for GMP.
  i128 m = 0;
  int ndigits = 0;
  std::string digits;
  int64_t exp = 0;
  bool any = false, point = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (point) --exp;
      // Leading zeros do not count as significant digits, but those after the point have already
      // lowered the exponent: "0.05" ends as 5e-2.
      if (ndigits == 0 && c == '0') continue;
      if (ndigits < 37) {
        m = m * 10 + (c - '0');
      } else {
        // At the 38th digit the 37 collected so far move to the text once; from then on m is stale
        // and only the text grows.
        if (ndigits == 37) appendDigits(digits, m);
        digits += c;
      }
      ++ndigits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) eneg = s[i++] == '-';
    int64_t e = 0;
    size_t start = i;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Digits past this cap are read but ignored, so e stays below 10^9 and cannot overflow,
      // while still being far beyond the accepted range.
      if (e < 100000000) e = e * 10 + (s[i] - '0');
    }
    if (i == start) return false;
    exp += eneg ? -e : e;
  }
  // The digit loop stops at the first character it does not know, so anything left over, as in
  // "12abc", is refused here.
  if (i != n) return false;
  // The exponent of the value, not of its last digit: "0.000…01e10005" is 1e10004 and beyond the bound.
  int64_t magnitude = exp + (ndigits > 0 ? ndigits - 1 : 0);
  // "123e2" has exp 2 and three digits, so its magnitude is 4. Zero has no magnitude and skips
  // this test.
  if (ndigits > 0 && (magnitude > kMaxParseExponent || magnitude < -kMaxParseExponent)) return false;
  // A very long text can have a small magnitude and still a far exponent for its last digit, so
  // the 32-bit cast needs its own bound.
  if (exp > INT32_MAX / 2 || exp < INT32_MIN / 2) return false;
  if (ndigits <= 37) {
    out = Decimal(neg ? -m : m, ndigits == 0 ? 0 : static_cast<int32_t>(exp));
    return true;
  }
  mpz_class big(digits, 10);
  if (neg) big = -big;
  out = DecimalOps::make(std::move(big), static_cast<int32_t>(exp));
  return true;
}

Decimal Decimal::operator+(const Decimal& o) const { return DecimalOps::add(*this, o, DecimalOps::Op::Add); }
Decimal Decimal::operator-(const Decimal& o) const { return DecimalOps::add(*this, o, DecimalOps::Op::Subtract); }
Decimal Decimal::operator*(const Decimal& o) const { return DecimalOps::mul(*this, o); }
Decimal Decimal::Div(const Decimal& o) const { return DecimalOps::div16(*this, o); }
Decimal Decimal::Round(int32_t places) const { return DecimalOps::round(*this, places); }

int Decimal::Sign() const {
  if (big_) return sgn(big_->v);
  return m_ < 0 ? -1 : (m_ > 0 ? 1 : 0);
}

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  int c = DecimalOps::cmp(*this, o);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

double Decimal::ToDouble() const {
  constexpr i128 kExact = i128(1) << 53;
  // 10^22 is the last power of ten that a double holds exactly, so the table and the exponent
  // tests stop there.
  static constexpr double kPow[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!big_ && uabs(m_) < u128(kExact)) {
    // Both operands are exact doubles: one correctly rounded operation gives the nearest double.
    double m = static_cast<double>(static_cast<int64_t>(m_));
    if (exp_ == 0) return m;
    if (exp_ < 0 && exp_ >= -22) return m / kPow[-exp_];
    if (exp_ > 0 && exp_ <= 22 && m_ != 0) {
      i128 r;
      // The product must stay below 2^53 to be exact; larger ones take the text route below.
      if (!__builtin_mul_overflow(m_, kPow10.p[exp_], &r) && uabs(r) < u128(kExact)) return m * kPow[exp_];
    }
  }
  // Everything else is written as digits and exponent, such as "-123e30", and rounded by strtod,
  // which returns infinity when the value is too large for a double.
  std::string text;
  if (Sign() < 0) text += '-';
  DecimalOps::digits(*this, text);
  text += 'e';
  text += std::to_string(exp_);
  return std::strtod(text.c_str(), nullptr);  // no decimal point: independent of the locale
}

std::string Decimal::String() const {
  std::string digits;
  DecimalOps::digits(*this, digits);
  int64_t exp = exp_;
  if (digits == "0") return "0";
  // Drop trailing zeros of the mantissa.
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    // Raising the exponent for each dropped zero keeps the value: 1500e-2 becomes 15e0.
    ++exp;
  }
  std::string out;
  if (Sign() < 0) out += '-';
  int64_t n = static_cast<int64_t>(digits.size());
  if (exp >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exp), '0');
  } else if (-exp < n) {
    // The point falls inside the digits: 1235e-3 has n = 4, so n + exp = 1 digit goes before it,
    // giving "1.235".
    out.append(digits, 0, static_cast<size_t>(n + exp));
    out += '.';
    out.append(digits, static_cast<size_t>(n + exp));
  } else {
    out += "0.";
    // Zeros between the point and the first digit: 1e-4 needs 4 - 1 = 3, giving "0.0001".
    out.append(static_cast<size_t>(-exp - n), '0');
    out += digits;
  }
  return out;
}

}  // namespace host
