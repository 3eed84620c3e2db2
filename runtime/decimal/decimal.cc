// quire::Decimal arithmetic, comparison and rounding.
#include "vlm/decimal.h"

#include "runtime/decimal/decimal_internal.h"

namespace quire {

using decimal_internal::CountDigits;
using decimal_internal::kMaxCoefficient;
using decimal_internal::kPowersOfTen;

namespace {

// Any sign other than negative turns into negative.
Decimal::Sign Invert(Decimal::Sign sign) {
  return sign == Decimal::SignNegative ? Decimal::SignPositive : Decimal::SignNegative;
}

// Positive exactly when both signs match, as in -2 * -3.
Decimal::Sign ProductSign(const Decimal& lhs, const Decimal& rhs) {
  return lhs.sign() == rhs.sign() ? Decimal::SignPositive : Decimal::SignNegative;
}

}  // namespace

// A zero coefficient makes a zero of the given sign whatever the exponent, so (P, 2000, 0) is
// zero, not infinity. Coefficients above kMaxCoefficient lose low digits by truncating division,
// with one exponent step per digit: (P, 0, 10^19) becomes 10^17 at exponent 2. Exponents above
// kExponentMax give infinity and exponents below kExponentMin give zero, both with coefficient 0
// and the sign kept. For example, (N, 1023, 10^18) needs one step, reaches 1024 and becomes
// negative infinity.
Decimal::EncodedData::EncodedData(Sign sign, int exponent, uint64_t coefficient)
    : m_coefficient(coefficient), m_exponent(0), m_kind(KindFinite), m_sign(sign) {
  if (coefficient == 0) {
    m_kind = KindZero;
    return;
  }
  // Out-of-range exponents skip the trimming and are settled by the checks below.
  if (coefficient > kMaxCoefficient && exponent >= kExponentMin && exponent <= kExponentMax) {
    while (coefficient > kMaxCoefficient) {
      coefficient /= 10;
      ++exponent;
    }
  }
  if (exponent > kExponentMax) {
    m_kind = KindInfinity;
    m_coefficient = 0;
    return;
  }
  if (exponent < kExponentMin) {
    m_kind = KindZero;
    m_coefficient = 0;
    return;
  }
  m_coefficient = coefficient;
  m_exponent = static_cast<int16_t>(exponent);
}

// NaN is stored as positive whatever sign is passed, so it never carries a negative sign.
Decimal::EncodedData::EncodedData(Sign sign, ValueKind kind)
    : m_coefficient(0),
      m_exponent(0),
      m_kind(kind),
      m_sign(kind == KindNaN ? SignPositive : sign) {}

// Negation goes through uint64_t, so INT_MIN gives 2147483648 without overflowing int.
Decimal::Decimal(int32_t value)
    : m_data(value < 0 ? SignNegative : SignPositive, 0,
             value < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(value))
                       : static_cast<uint64_t>(value)) {}

Decimal::Decimal(Sign sign, int exponent, uint64_t coefficient)
    : m_data(sign, exponent, coefficient) {}

Decimal::Decimal(const EncodedData& data) : m_data(data) {}

Decimal::Decimal(const Decimal& other) = default;

Decimal& Decimal::operator=(const Decimal& other) = default;

Decimal Decimal::infinity(Sign sign) {
  return Decimal(EncodedData(sign, EncodedData::KindInfinity));
}

Decimal Decimal::zero(Sign sign) { return Decimal(EncodedData(sign, EncodedData::KindZero)); }

Decimal Decimal::nan() { return Decimal(EncodedData(SignPositive, EncodedData::KindNaN)); }

// Brings both coefficients to the smaller exponent, or as close to it as 18 digits allow. Example,
// 123 and 4567e-18: the shift is 18 and 123 has 3 digits, so overflow is 3. 123 becomes 123e15,
// 4567 is cut to 4, and the exponent is -18 + 3 = -15.
Decimal::AlignedOperands Decimal::alignOperands(const Decimal& lhs, const Decimal& rhs) {
  const int lhsExponent = lhs.exponent();
  const int rhsExponent = rhs.exponent();
  AlignedOperands result;
  result.lhsCoefficient = lhs.coefficient();
  result.rhsCoefficient = rhs.coefficient();
  result.exponent = lhsExponent < rhsExponent ? lhsExponent : rhsExponent;

  // The operand with the larger exponent is scaled up as far as 18 digits
  // allow; the digits that still do not fit are cut off the other one.
  uint64_t* larger = nullptr;
  uint64_t* smaller = nullptr;
  int shift = 0;
  if (lhsExponent > rhsExponent) {
    larger = &result.lhsCoefficient;
    smaller = &result.rhsCoefficient;
    shift = lhsExponent - rhsExponent;
  } else if (rhsExponent > lhsExponent) {
    larger = &result.rhsCoefficient;
    smaller = &result.lhsCoefficient;
    shift = rhsExponent - lhsExponent;
  }
  // Equal exponents, or a zero coefficient on the larger-exponent side, need no scaling. So 0 and
  // 5e-3 stay as 0 and 5 at exponent -3.
  if (larger == nullptr || *larger == 0) return result;

  const int overflow = CountDigits(*larger) + shift - kPrecision;
  if (overflow <= 0) {
    *larger *= kPowersOfTen[shift];
  } else {
    *larger *= kPowersOfTen[shift - overflow];
    // Cutting 20 or more digits off a coefficient below 10^18 leaves 0;
    // 10^overflow itself would not fit in 64 bits.
    *smaller = overflow < 20 ? *smaller / kPowersOfTen[overflow] : 0;
    // The common exponent rises by the number of digits cut from the smaller operand.
    result.exponent += overflow;
  }
  return result;
}

Decimal Decimal::operator+(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  // A NaN on the left wins, then a NaN on the right.
  if (lhs.isNaN()) return lhs;
  if (rhs.isNaN()) return rhs;
  if (lhs.isInfinity()) {
    // Infinities of opposite sign cancel to NaN; otherwise the infinite operand decides.
    if (rhs.isInfinity() && lhs.sign() != rhs.sign()) return nan();
    return lhs;
  }
  if (rhs.isInfinity()) return rhs;

  const AlignedOperands a = alignOperands(lhs, rhs);
  // Both coefficients are below 10^18, so neither the sum nor the
  // difference can leave the int64_t range.
  const int64_t l = static_cast<int64_t>(a.lhsCoefficient);
  const int64_t r = static_cast<int64_t>(a.rhsCoefficient);
  // Example 1 + (-3): l - r = -2, so the result is 2, with the sign flipped from lhs's positive to
  // negative.
  int64_t result = lhs.sign() == rhs.sign() ? l + r : l - r;
  Sign sign = lhs.sign();
  if (result < 0) {
    result = -result;
    sign = Invert(sign);
  } else if (result == 0 && lhs.isNegative() && rhs.isPositive()) {
    // A zero sum keeps lhs's sign, except that -x + x gives +0; -0 + -0 stays -0.
    sign = SignPositive;
  }
  // A sum of 10^18, as from 999999999999999999 + 1, is trimmed by the constructor to 10^17 at
  // exponent 1. At exponent 1023 the same trim overflows to infinity.
  return Decimal(sign, a.exponent, static_cast<uint64_t>(result));
}

Decimal Decimal::operator-(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  if (lhs.isNaN()) return lhs;
  if (rhs.isNaN()) return rhs;
  if (lhs.isInfinity()) {
    if (rhs.isInfinity() && lhs.sign() == rhs.sign()) return nan();
    return lhs;
  }
  // x - inf is infinity with the opposite sign to rhs.
  if (rhs.isInfinity()) return infinity(Invert(rhs.sign()));

  const AlignedOperands a = alignOperands(lhs, rhs);
  const int64_t l = static_cast<int64_t>(a.lhsCoefficient);
  const int64_t r = static_cast<int64_t>(a.rhsCoefficient);
  int64_t result = lhs.sign() == rhs.sign() ? l - r : l + r;
  Sign sign = lhs.sign();
  if (result < 0) {
    result = -result;
    sign = Invert(sign);
  } else if (result == 0 && lhs.isNegative() && rhs.isNegative()) {
    // -x - (-x) gives +0, while -0 - 0 keeps lhs's negative sign.
    sign = SignPositive;
  }
  return Decimal(sign, a.exponent, static_cast<uint64_t>(result));
}

Decimal Decimal::operator*(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  // The sign is computed first because both the infinite and the zero results below carry it.
  const Sign sign = ProductSign(lhs, rhs);
  if (lhs.isNaN()) return lhs;
  if (rhs.isNaN()) return rhs;
  if (lhs.isInfinity() || rhs.isInfinity()) {
    // Infinity times zero is NaN; any other infinite product is infinity.
    if (lhs.isZero() || rhs.isZero()) return nan();
    return infinity(sign);
  }

  // Coefficients below 10^18 give a product below 10^36, which fits in 128 bits. The product is
  // divided by 10 until it fits in 64 bits, and the constructor then trims it to 18 digits. A zero
  // factor gives coefficient 0 and so a signed zero.
  unsigned __int128 product = static_cast<unsigned __int128>(lhs.coefficient()) * rhs.coefficient();
  int exponent = lhs.exponent() + rhs.exponent();
  while (product >> 64) {
    product /= 10;
    ++exponent;
  }
  return Decimal(sign, exponent, static_cast<uint64_t>(product));
}

Decimal Decimal::operator/(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  const Sign sign = ProductSign(lhs, rhs);
  if (lhs.isNaN()) return lhs;
  if (rhs.isNaN()) return rhs;
  // Order matters: inf/inf is NaN, inf/x is infinity, x/inf is zero, x/0 is infinity and 0/0 is
  // NaN. All results but NaN carry the product sign.
  if (lhs.isInfinity()) return rhs.isInfinity() ? nan() : infinity(sign);
  if (rhs.isInfinity()) return zero(sign);
  if (rhs.isZero()) return lhs.isZero() ? nan() : infinity(sign);
  if (lhs.isZero()) return zero(sign);

  // Long division, one decimal digit (or, at first, one whole quotient) at
  // a time, until 18 digits are produced or nothing remains.
  int exponent = lhs.exponent() - rhs.exponent();
  uint64_t remainder = lhs.coefficient();
  const uint64_t divisor = rhs.coefficient();
  uint64_t result = 0;
  for (;;) {
    // Each pass shifts in one digit while the remainder is below the divisor and the result can
    // take another digit. The remainder stays below the divisor, which is at most kMaxCoefficient,
    // so ten times the remainder still fits in 64 bits.
    while (remainder < divisor && result < kMaxCoefficient / 10) {
      remainder *= 10;
      result *= 10;
      --exponent;
    }
    if (remainder < divisor) break;
    // On the first round this is the whole integer quotient; later it is a single digit.
    const uint64_t quotient = remainder / divisor;
    // Stops before the result would pass kMaxCoefficient.
    if (result > kMaxCoefficient - quotient) break;
    result += quotient;
    remainder %= divisor;
    if (remainder == 0) break;
  }
  // Rounds the last digit up when the remainder is more than half the divisor. 2 / 3 builds
  // eighteen 6s with remainder 2 > 1, so the result ends in 7.
  if (remainder > divisor / 2) ++result;
  return Decimal(sign, exponent, result);
}

// Each compound form assigns the binary result, so it follows all the rules above.
Decimal& Decimal::operator+=(const Decimal& rhs) { return *this = *this + rhs; }
Decimal& Decimal::operator-=(const Decimal& rhs) { return *this = *this - rhs; }
Decimal& Decimal::operator*=(const Decimal& rhs) { return *this = *this * rhs; }
Decimal& Decimal::operator/=(const Decimal& rhs) { return *this = *this / rhs; }

Decimal Decimal::operator-() const {
  if (isNaN()) return *this;
  Decimal result(*this);
  // Specials and zeros are rebuilt from their kind, so -0 and -infinity come out with no
  // coefficient. NaN was already returned unchanged above.
  result.m_data = isSpecial() || isZero() ? EncodedData(Invert(sign()), m_data.kind())
                                          : EncodedData(Invert(sign()), exponent(), coefficient());
  return result;
}

Decimal Decimal::abs() const {
  // Keeps the kind of specials and zeros and drops only the sign.
  if (isSpecial() || isZero()) return Decimal(EncodedData(SignPositive, m_data.kind()));
  return Decimal(SignPositive, exponent(), coefficient());
}

// Returns the difference itself when it is finite or NaN, so 1 against 1.5 gives -0.5 and infinity
// against infinity gives NaN. An infinite difference becomes 1 or -1, and any zero difference
// becomes +0, so -0 against 0 gives 0.
Decimal Decimal::compareTo(const Decimal& rhs) const {
  const Decimal difference = *this - rhs;
  switch (difference.m_data.kind()) {
    case EncodedData::KindFinite:
    case EncodedData::KindNaN:
      return difference;
    case EncodedData::KindInfinity:
      return Decimal(difference.isNegative() ? -1 : 1);
    case EncodedData::KindZero:
      break;
  }
  return zero(SignPositive);
}

bool Decimal::operator==(const Decimal& rhs) const {
  if (isNaN() || rhs.isNaN()) return false;
  // Identical encodings count as equal before any subtraction, which makes inf == inf hold
  // although their difference is NaN.
  return m_data == rhs.m_data || compareTo(rhs).isZero();
}

bool Decimal::operator!=(const Decimal& rhs) const {
  // NaN differs from every value, itself included.
  if (isNaN() || rhs.isNaN()) return true;
  if (m_data == rhs.m_data) return false;
  const Decimal result = compareTo(rhs);
  return !result.isNaN() && !result.isZero();
}

bool Decimal::operator<(const Decimal& rhs) const {
  // There is no shortcut for identical encodings here: inf < inf gets a NaN difference and is
  // false.
  const Decimal result = compareTo(rhs);
  return !result.isNaN() && !result.isZero() && result.isNegative();
}

bool Decimal::operator<=(const Decimal& rhs) const {
  if (isNaN() || rhs.isNaN()) return false;
  if (m_data == rhs.m_data) return true;
  const Decimal result = compareTo(rhs);
  // Equal values pass through the zero test, so 0 <= -0 holds.
  return result.isZero() || (!result.isNaN() && result.isNegative());
}

bool Decimal::operator>(const Decimal& rhs) const {
  const Decimal result = compareTo(rhs);
  return !result.isNaN() && !result.isZero() && result.isPositive();
}

bool Decimal::operator>=(const Decimal& rhs) const {
  if (isNaN() || rhs.isNaN()) return false;
  if (m_data == rhs.m_data) return true;
  const Decimal result = compareTo(rhs);
  return result.isZero() || (!result.isNaN() && result.isPositive());
}

// Example 0.04: coefficient 4 has 1 digit and drop is 2, so every digit is fractional and the
// result is 1; a negative value of that kind gives +0. Otherwise the fraction is cut, which
// already rounds a negative value up, and a positive value with a fraction left gains 1: 2.4 gives
// 24 / 10 = 2, then 3.
Decimal Decimal::ceil() const {
  if (isSpecial() || isZero() || exponent() >= 0) return *this;
  const uint64_t c = coefficient();
  const int digits = CountDigits(c);
  const int drop = -exponent();
  if (digits <= drop) return isPositive() ? Decimal(1) : zero(SignPositive);
  // Here drop < digits <= 18.
  uint64_t result = c / kPowersOfTen[drop];
  if (isPositive() && c % kPowersOfTen[drop] != 0) ++result;
  return Decimal(sign(), 0, result);
}

// Values below 0.1 in magnitude give 0 or -1. When digits equal drop, as in -0.5, the division
// gives 0 and the lost fraction turns it into -1. For 0.5 the resulting zero keeps its positive
// sign.
Decimal Decimal::floor() const {
  if (isSpecial() || isZero() || exponent() >= 0) return *this;
  const uint64_t c = coefficient();
  const int digits = CountDigits(c);
  const int drop = -exponent();
  if (digits < drop) return isNegative() ? Decimal(-1) : zero(SignPositive);
  // Here drop <= digits <= 18.
  uint64_t result = c / kPowersOfTen[drop];
  if (isNegative() && c % kPowersOfTen[drop] != 0) ++result;
  return Decimal(sign(), 0, result);
}

// Values below 0.1 in magnitude give +0, so -0.05 rounds to 0. Otherwise one fractional digit is
// kept. 1.5 gives 15, whose last digit 5 makes (15 + 10) / 10 = 2. -0.4 gives 4, then 0, and that
// zero keeps the negative sign.
Decimal Decimal::round() const {
  if (isSpecial() || isZero() || exponent() >= 0) return *this;
  const uint64_t c = coefficient();
  const int digits = CountDigits(c);
  const int drop = -exponent();
  if (digits < drop) return zero(SignPositive);
  // Keep one digit beyond the point and round on it, halves away from zero.
  uint64_t result = c / kPowersOfTen[drop - 1];
  result = result % 10 >= 5 ? (result + 10) / 10 : result / 10;
  return Decimal(sign(), 0, result);
}

// Truncates the quotient toward zero and subtracts truncated * rhs. For 7 rem -3 the quotient is
// -2.33..., ceil gives -2, and 7 - 6 = 1. NaN and infinite quotients are returned as they are. 5
// rem inf has a zero quotient, so 0 * inf gives NaN.
Decimal Decimal::remainder(const Decimal& rhs) const {
  const Decimal quotient = *this / rhs;
  if (quotient.isSpecial()) return quotient;
  const Decimal truncated = quotient.isNegative() ? quotient.ceil() : quotient.floor();
  return *this - truncated * rhs;
}

}  // namespace quire
