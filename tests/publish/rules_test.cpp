// Tag value rules: exact decimals, Value, Range and the number conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/convert.h"
#include "host/decimal.h"
#include "host/numberx.h"

namespace {

using common::Value;
using host::Decimal;
using host::convert::RangeResult;

// A failed parse is recorded as a non-fatal failure that shows the text, and the test goes on with
// whatever d then holds. The ASSERT macros can't stand here, because they need a function that
// returns void.
Decimal D(std::string_view s) {
  Decimal d;
  EXPECT_TRUE(Decimal::Parse(s, d)) << s;
  return d;
}

TEST(Decimal, ArithmeticIsExact) {
  EXPECT_EQ((D("0.1") + D("0.2")).String(), "0.3");
  // Adding the doubles 0.1 and 0.2 gives 0.30000000000000004. Summing as decimals and converting
  // once at the end gives the double nearest to 0.3.
  EXPECT_EQ((D("0.1") + D("0.2")).ToDouble(), 0.3);
  EXPECT_EQ((D("1.5") - D("3.25")).String(), "-1.75");
  EXPECT_EQ((D("123.45") * D("0.01")).String(), "1.2345");
  // A quotient that doesn't end is cut to 16 decimal places and rounded there, so 2/3 ends in 7
  // and -2/3 mirrors it.
  EXPECT_EQ(D("1").Div(D("3")).String(), "0.3333333333333333");
  EXPECT_EQ(D("2").Div(D("3")).String(), "0.6666666666666667");
  EXPECT_EQ(D("-2").Div(D("3")).String(), "-0.6666666666666667");
  // The divisor has 17 decimal places, one more than a quotient keeps, and must still count in
  // full: 1 / (2 * 10^-17) = 5 * 10^16.
  EXPECT_EQ(D("1").Div(D("0.00000000000000002")).String(), "50000000000000000");
  EXPECT_EQ(D("0.00000000000000005").Div(D("1")).String(), "0.0000000000000001");  // half away from zero
  // Division by zero yields 0 instead of an exception or a crash, so a caller who must tell the
  // two apart has to test the divisor first.
  EXPECT_EQ(D("1").Div(D("0")).String(), "0");
}

TEST(Decimal, LargeValuesMoveToGmpAndBack) {
  // 10^30 fits in a 128-bit integer but the product 10^60 doesn't, so the multiplication itself
  // has to cross over to the big representation.
  Decimal big = D("1000000000000000000000000000000") * D("1000000000000000000000000000000");
  EXPECT_EQ(big.String(), "1" + std::string(60, '0'));
  // The difference is zero, and adding 7 must then behave as for a number that was never large.
  EXPECT_EQ((big - big + D("7")).String(), "7");
  EXPECT_EQ(big.Div(D("1" + std::string(59, '0'))).String(), "10");
  EXPECT_GT(big, D("99999999999999999999999999999999999999"));
  EXPECT_EQ(big.Sign(), 1);
  EXPECT_EQ(big.ToDouble(), 1e60);
  // 5e39 is exactly half of 10^40 and rounds up to it, while 4.9e39 lies below the half and
  // becomes 0.
  EXPECT_EQ(D("5e39").Round(-40).String(), "1" + std::string(40, '0'));
  EXPECT_EQ(D("4.9e39").Round(-40).String(), "0");
  EXPECT_EQ(D("123456789012345678901234567890123456789.5").Round(0).String(),
            "123456789012345678901234567890123456790");
}

TEST(Decimal, ParseRefusesExponentsWhoseTextWouldBeHuge) {
  Decimal d;
  EXPECT_TRUE(Decimal::Parse("1e10000", d));
  // One digit and 10000 zeros make 10001 characters, the longest whole number this test accepts.
  EXPECT_EQ(d.String().size(), 10001u);
  EXPECT_TRUE(Decimal::Parse("-1e-10000", d));
  // Zero is accepted with an exponent far outside the limit, because its text is just "0" whatever
  // the exponent.
  EXPECT_TRUE(Decimal::Parse("0e-99999999", d));
  EXPECT_EQ(d.String(), "0");
  // The limit follows the size of the number, not the exponent as written: 123.4e9999 has an
  // exponent below 10000 but would need 10002 digits. The exponent made of many fives doesn't fit
  // in 64 bits and must be refused rather than wrap to a small one.
  for (const char* s : {"1e10001", "1e-10001", "1e-99999999", "1e-5555555555555555555555555", "123.4e9999"}) {
    EXPECT_FALSE(Decimal::Parse(s, d)) << s;
  }
}

TEST(Decimal, RoundsHalfAwayFromZero) {
  struct Case {
    // The input is text because a double can't hold 1.005: the nearest one is slightly smaller and
    // would round to 1 instead of 1.01.
    const char* in;
    // Negative places round to the left of the point: 545 at -1 gives 550, and 999 at -3 gives
    // 1000. The rounding is done in one step: 544.99 at -1 gives 540, whereas going through 545
    // would give 550. Places beyond the existing digits add no zeros, so 1.2 at 5 stays 1.2.
    int places;
    const char* want;
  } cases[] = {
      {"1.005", 2, "1.01"}, {"-1.005", 2, "-1.01"}, {"545", -1, "550"},  {"544.99", -1, "540"},
      {"-2.45", 1, "-2.5"}, {"2.449", 1, "2.4"},    {"0.5", 0, "1"},     {"-0.5", 0, "-1"},
      {"1.2", 5, "1.2"},    {"-545", -1, "-550"},   {"999", -3, "1000"}, {"12", -5, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(D(c.in).Round(c.places).String(), c.want) << c.in << " @" << c.places;
}

TEST(Decimal, RoundsToExtremePlacesWithoutHugePowers) {
  const Decimal big = D("1" + std::string(60, '0')) + D("0.5");
  // The smallest int32 has no positive counterpart, so negating places in 32 bits would overflow.
  // The second value can be negated, but 10 to that power would have a billion digits, so the
  // result has to be found without building it.
  for (int32_t places : {std::numeric_limits<int32_t>::min(), -1000000000}) {
    EXPECT_EQ(D("123.45").Round(places).String(), "0") << places;
    EXPECT_EQ(big.Round(places).String(), "0") << places;
    // The zero that is left compares and adds like any other.
    EXPECT_EQ((D("123.45").Round(places) + D("0.25")).String(), "0.25") << places;
    // Equality goes by numeric value, so a zero left by rounding at a huge place equals a parsed
    // 0.
    EXPECT_EQ(D("123.45").Round(places), D("0")) << places;
  }
  // More places than the number has digits leave it as it is, without padding, for small and large
  // values alike.
  EXPECT_EQ(D("123.45").Round(std::numeric_limits<int32_t>::max()).String(), "123.45");
  EXPECT_EQ(big.Round(std::numeric_limits<int32_t>::max()), big);
}

TEST(Decimal, ShortestDigitsInNearestDoubleOut) {
  EXPECT_EQ(Decimal::FromDouble(0.1)->String(), "0.1");
  // The digits have to be chosen at float precision. Widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(Decimal::FromFloat(0.1f)->String(), "0.1");
  EXPECT_EQ(Decimal::FromDouble(1.7976931348623157e308)->ToDouble(), 1.7976931348623157e308);
  // This is the smallest positive double, a subnormal. Together with the largest one above, it
  // checks the round trip at both ends of the range.
  EXPECT_EQ(Decimal::FromDouble(5e-324)->ToDouble(), 5e-324);
  EXPECT_EQ(Decimal::FromDouble(-0.000123)->String(), "-0.000123");
  // No digits are made up for what no decimal stands for.
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Decimal::FromDouble(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(Decimal::FromFloat(std::numeric_limits<float>::infinity()));
  EXPECT_EQ(Decimal::FromUint64(18446744073709551615ull).String(), "18446744073709551615");
  // 2^64 - 1 needs 64 significant bits and a double has 53, so the nearest double is 2^64.
  EXPECT_EQ(Decimal::FromUint64(18446744073709551615ull).ToDouble(), 18446744073709551616.0);
  // The magnitude 2^63 doesn't fit in int64, so the sign can't be split off by negating the int64
  // itself.
  EXPECT_EQ(Decimal::FromInt64(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
  // Rounding boundaries: 2^53 + 1 is a tie (to even); a hair above it rounds up.
  EXPECT_EQ(D("9007199254740993").ToDouble(), 9007199254740992.0);
  // The digit that breaks the tie is in the 16th decimal place. A conversion that drops the low
  // digits first would see a plain tie and return 9007199254740992.
  EXPECT_EQ(D("9007199254740993.0000000000000001").ToDouble(), 9007199254740994.0);
  EXPECT_EQ(D("-9007199254740993.0000000000000001").ToDouble(), -9007199254740994.0);
  EXPECT_EQ(D("0.30000000000000004").ToDouble(), 0.30000000000000004);
  EXPECT_EQ(D("1e400").ToDouble(), std::numeric_limits<double>::infinity());
}

// Raw bounds come first in the parameters, but the aggregate below takes the value bounds first.
// All four have the same type, so a mix-up would compile without a warning.
contract::Tag scaled(std::optional<double> minRaw, std::optional<double> maxRaw, std::optional<double> minValue,
                     std::optional<double> maxValue) {
  contract::Tag t;
  t.TagValue = contract::TagValue{minValue, maxValue, minRaw, maxRaw};
  return t;
}

TEST(Convert, Value) {
  contract::Tag fixed2;
  fixed2.Fixed = 2;
  contract::Tag fixedMod;
  // Rounding comes before the factor: 123.45 becomes 123.5 and then 1.235. In the other order,
  // 1.2345 would round to 1.2.
  fixedMod.Fixed = 1;
  fixedMod.Mod = 0.01;
  contract::Tag fixedNeg;
  fixedNeg.Fixed = -1;
  contract::Tag fixedMin;
  fixedMin.Fixed = std::numeric_limits<int32_t>::min();
  fixedMin.Mod = 0.5;
  contract::Tag fixedBillion;
  fixedBillion.Fixed = -1000000000;
  contract::Tag fixedMax;
  fixedMax.Fixed = std::numeric_limits<int32_t>::max();
  fixedMax.Mod = 3;
  struct Case {
    const char* name;
    // With all four bounds the raw value is mapped linearly and not clamped: on 0..100 to 0..10,
    // 150 gives 15. If one is missing, the raw bounds that are present clamp instead: 3 with a
    // lower raw bound of 10 gives 10. Equal raw bounds leave no span to divide by, and 7 gives 5.
    contract::Tag tag;
    const char* raw;
    const char* want;
  } cases[] = {
      {"linear", scaled(0, 100, 0, 10), "50", "5"},
      {"extrapolated above", scaled(0, 100, 0, 10), "150", "15"},
      {"extrapolated below", scaled(0, 100, 0, 10), "-50", "-5"},
      {"division to 16 places", scaled(0, 3, 0, 1), "2", "0.6666666666666667"},
      {"clamp only", scaled(0, 100, std::nullopt, std::nullopt), "150", "100"},
      {"clamp low", scaled(10, std::nullopt, 0, 1), "3", "10"},
      {"equal raw bounds", scaled(5, 5, 0, 10), "7", "5"},
      {"fixed 2", fixed2, "1.005", "1.01"},
      {"fixed 2 negative", fixed2, "-1.005", "-1.01"},
      {"fixed -1", fixedNeg, "545", "550"},
      {"mod after fixed", fixedMod, "123.45", "1.235"},
      {"fixed at the smallest int", fixedMin, "545", "0"},
      {"fixed far below", fixedBillion, "-545", "0"},
      {"fixed at the largest int", fixedMax, "1.005", "3.015"},
      {"no rules", contract::Tag{}, "0.1", "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::convert::Value(c.tag, D(c.raw)).String(), c.want) << c.name;
}

// The tests "greater" and "less" read value, while "range" reads lo and hi. The flag def marks the
// condition whose limits the "boundary" action uses, and type is the label reported when an
// "invalid" condition holds.
contract::RangeCondition cond(const char* mode, const char* test, std::optional<double> lo, std::optional<double> hi,
                              std::optional<double> value, bool def = false, const char* type = "") {
  contract::RangeCondition c;
  c.Mode = mode;
  c.Condition = test;
  c.MinValue = lo;
  c.MaxValue = hi;
  c.Value = value;
  c.DefaultCondition = def;
  c.InvalidType = type;
  return c;
}

// Method is left untouched, so these ranges are judged by their two bounds alone.
contract::Range plain(double lo, double hi, const char* active, std::optional<double> fixed = std::nullopt) {
  contract::Range r;
  r.MinValue = lo;
  r.MaxValue = hi;
  r.Active = active;
  r.FixedValue = fixed;
  return r;
}

// MinValue and MaxValue stay unset on purpose: plain bounds take precedence over a method, so
// setting them would bypass the conditions.
contract::Range rules(const char* method, std::vector<contract::RangeCondition> cs, const char* active,
                      const char* invalidAction = "", std::optional<double> fixed = std::nullopt) {
  contract::Range r;
  r.Method = method;
  r.Conditions = std::move(cs);
  r.Active = active;
  r.InvalidAction = invalidAction;
  r.FixedValue = fixed;
  return r;
}

TEST(Convert, Range) {
  using O = std::optional<double>;
  const O none;
  // The condition demands more than 1000 and would discard 50. Keeping 50 therefore proves that
  // the plain bounds decided and the conditions were not consulted.
  contract::Range validPlusPlain = plain(0, 100, "discard");
  validPlusPlain.Method = "valid";
  validPlusPlain.Conditions = {cond("number", "greater", none, none, 1000)};
  struct Case {
    const char* name;
    std::optional<contract::Range> range;
    // The previous value is the base for rate and delta. A rate is a percentage of it: from 100, a
    // limit of 10 stops 150 at 110. A delta is a plain difference: from 20, a limit of 5 stops 40
    // at 25. With a previous value of 0 no percentage can be formed, and the new value 5 passes.
    std::optional<const char*> prev;
    const char* d;
    // An empty value means that nothing is left to use. The plain and method paths differ here:
    // "fixed" without a fixed value keeps the reading for plain bounds but gives none under
    // "valid", and "latest" without a previous value gives none for plain bounds but keeps the
    // reading under "invalid". The raw field holds the rejected reading when the invalid action is
    // "save".
    O value, raw;
    // Conditions are tried in order and the first that holds names the type: 50 is not above 100
    // but is above 10, so it is "mid" and "low" is not reached.
    std::string type;
    // True in the rows decided by "valid" or "invalid", even with no conditions, and false for
    // plain bounds and for the unknown method "Valid", as names are case-sensitive.
    bool save;
  } cases[] = {
      {"no rules", std::nullopt, std::nullopt, "5", 5, none, "", false},
      {"plain inclusive", plain(0, 100, "discard"), std::nullopt, "100", 100, none, "", false},
      {"plain boundary above", plain(0, 100, "boundary"), std::nullopt, "100.0001", 100, none, "", false},
      {"plain boundary below", plain(0, 100, "boundary"), std::nullopt, "-1", 0, none, "", false},
      {"plain latest, nothing saved", plain(0, 100, "latest"), std::nullopt, "101", none, none, "", false},
      {"plain latest", plain(0, 100, "latest"), "42", "101", 42, none, "", false},
      {"plain fixed without value", plain(0, 100, "fixed"), std::nullopt, "100.0001", 100.0001, none, "", false},
      {"plain fixed", plain(0, 100, "fixed", 7), std::nullopt, "200", 7, none, "", false},
      {"plain discard", plain(0, 100, "discard"), std::nullopt, "200", none, none, "", false},
      {"plain other active", plain(0, 100, "keep"), std::nullopt, "200", 200, none, "", false},
      {"plain wins over method", validPlusPlain, std::nullopt, "50", 50, none, "", false},
      {"unknown method", rules("Valid", {cond("number", "greater", none, none, 10)}, "discard"), std::nullopt, "1", 1,
       none, "", false},
      {"valid greater strict", rules("valid", {cond("number", "greater", none, none, 10)}, "discard"), std::nullopt,
       "10", none, none, "", true},
      {"valid greater holds", rules("valid", {cond("number", "greater", none, none, 10)}, "discard"), std::nullopt,
       "10.5", 10.5, none, "", true},
      {"valid empty conditions", rules("valid", {}, "discard"), std::nullopt, "3", 3, none, "", true},
      {"valid rate without previous, latest", rules("valid", {cond("rate", "range", -10, 10, none)}, "latest"),
       std::nullopt, "77", 77, none, "", true},
      {"valid latest", rules("valid", {cond("number", "less", none, none, 0)}, "latest"), "8", "9", 8, none, "", true},
      {"valid rate boundary above", rules("valid", {cond("rate", "range", -10, 10, none, true)}, "boundary"), "100",
       "150", 110, none, "", true},
      {"valid rate inside", rules("valid", {cond("rate", "range", -10, 10, none, true)}, "boundary"), "100", "95", 95,
       none, "", true},
      {"valid rate boundary below", rules("valid", {cond("rate", "range", -10, 10, none, true)}, "boundary"), "100",
       "50", 90, none, "", true},
      {"valid rate, previous 0", rules("valid", {cond("rate", "range", -10, 10, none, true)}, "boundary"), "0", "5", 5,
       none, "", true},
      {"valid rate greater boundary", rules("valid", {cond("rate", "greater", none, none, 5, true)}, "boundary"), "100",
       "100", 105, none, "", true},
      {"valid delta less boundary", rules("valid", {cond("delta", "less", none, none, 5, true)}, "boundary"), "20",
       "40", 25, none, "", true},
      {"valid delta without previous", rules("valid", {cond("delta", "less", none, none, 5, true)}, "boundary"),
       std::nullopt, "40", 40, none, "", true},
      {"valid delta range boundary", rules("valid", {cond("delta", "range", -1, 1, none, true)}, "boundary"), "10",
       "7.5", 9, none, "", true},
      {"valid number range boundary", rules("valid", {cond("number", "range", 0, 10, none, true)}, "boundary"),
       std::nullopt, "12", 10, none, "", true},
      {"valid boundary without default", rules("valid", {cond("number", "range", 0, 10, none)}, "boundary"),
       std::nullopt, "12", none, none, "", true},
      {"valid boundary: last default counts",
       rules("valid", {cond("number", "range", 0, 10, none, true), cond("number", "range", 20, 30, none, true)},
             "boundary"),
       std::nullopt, "35", 30, none, "", true},
      {"valid fixed without value, save raw", rules("valid", {cond("number", "less", none, none, 0)}, "fixed", "save"),
       std::nullopt, "3", none, 3, "", true},
      {"valid fixed", rules("valid", {cond("number", "less", none, none, 0)}, "fixed", "", 1.5), std::nullopt, "3", 1.5,
       none, "", true},
      {"valid unknown mode never holds", rules("valid", {cond("Number", "less", none, none, 100)}, "discard"),
       std::nullopt, "3", none, none, "", true},
      {"invalid save discard",
       rules("invalid", {cond("number", "less", none, none, 0, false, "negative")}, "discard", "save"), std::nullopt,
       "-3", none, -3, "negative", true},
      {"invalid first holding type",
       rules("invalid",
             {cond("number", "greater", none, none, 100, false, "high"),
              cond("number", "greater", none, none, 10, false, "mid"),
              cond("number", "greater", none, none, 0, false, "low")},
             "fixed", "", 0),
       std::nullopt, "50", 0, none, "mid", true},
      {"invalid none holds", rules("invalid", {cond("number", "less", none, none, 0, false, "neg")}, "discard"),
       std::nullopt, "3", 3, none, "", true},
      {"invalid boundary is none", rules("invalid", {cond("number", "less", none, none, 0, false, "neg")}, "boundary"),
       std::nullopt, "-1", none, none, "neg", true},
      {"invalid latest without previous",
       rules("invalid", {cond("number", "less", none, none, 0, false, "neg")}, "latest"), std::nullopt, "-1", -1, none,
       "neg", true},
      {"invalid empty conditions", rules("invalid", {}, "discard"), std::nullopt, "-1", -1, none, "", true},
  };
  for (const Case& c : cases) {
    std::optional<Decimal> prev;
    if (c.prev) prev = D(*c.prev);
    // A null pointer stands for a tag without a range, so the optional is unwrapped only when it
    // is filled.
    RangeResult r = host::convert::Range(c.range ? &*c.range : nullptr, prev, D(c.d));
    // An empty optional is equal only to another empty one, so a row that expects none fails even
    // if the result is 0.
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.raw, c.raw) << c.name;
    EXPECT_EQ(r.invalidType, c.type) << c.name;
    EXPECT_EQ(r.save, c.save) << c.name;
  }
  RangeResult nothing = host::convert::Range(nullptr, std::nullopt, std::nullopt);
  EXPECT_FALSE(nothing.value || nothing.raw || nothing.save);
}

TEST(Numberx, Converters) {
  using namespace host::numberx;
  EXPECT_EQ(GetString(Value(0.1)).value, "0.1");
  EXPECT_EQ(GetString(Value(0.1f)).value, "0.1");
  EXPECT_EQ(GetString(Value(1e21)).value, "1000000000000000000000");
  EXPECT_EQ(GetString(Value(1e-7)).value, "0.0000001");
  EXPECT_EQ(GetString(Value(true)).value, "1");
  EXPECT_EQ(GetString(Value(uint64_t(18446744073709551615ull))).value, "18446744073709551615");
  EXPECT_EQ(GetString(Value(common::List{})).err.Text(), "不能转字符串,数据类型未知或错误");

  EXPECT_EQ(GetFloat(Value("12.5")).value, 12.5);
  EXPECT_EQ(GetFloat(Value("+1e3")).value, 1000);
  EXPECT_EQ(GetFloat(Value("abc")).err.Text(),
            "转换值 abc 到 float 错误,strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_EQ(GetFloat(Value("1e999")).err.Text(),
            "转换值 1e999 到 float 错误,strconv.ParseFloat: parsing \"1e999\": value out of range");
  EXPECT_EQ(GetFloat(Value(int8_t(-3))).value, -3);
  EXPECT_EQ(GetFloat(Value(common::Bytes{1})).err.Text(), "不能转浮点数,数据类型未知或错误");

  EXPECT_EQ(GetInt(Value("-42")).value, -42);
  EXPECT_EQ(GetInt(Value("12.5")).err.Text(),
            "转换值 12.5 到 integer 错误,strconv.ParseInt: parsing \"12.5\": invalid syntax");
  EXPECT_EQ(GetInt(Value("9223372036854775808")).err.Text(),
            "转换值 9223372036854775808 到 integer 错误,strconv.ParseInt: parsing \"9223372036854775808\": value out "
            "of range");
  EXPECT_EQ(GetInt(Value(-2.7)).value, -2);
  EXPECT_EQ(GetInt(Value(2.7f)).value, 2);
  EXPECT_EQ(GetInt(Value(uint64_t(18446744073709551615ull))).value, -1);
  EXPECT_EQ(GetInt(Value(nullptr)).err.Text(), "不能转整型,数据类型未知或错误");

  EXPECT_TRUE(GetBool(Value("true")).value);
  EXPECT_FALSE(GetBool(Value("false")).value);
  EXPECT_TRUE(GetBool(Value("2")).value);
  EXPECT_FALSE(GetBool(Value("0.0")).value);
  EXPECT_EQ(GetBool(Value("TRUE")).err.Text(),
            "转换值 TRUE 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"TRUE\": invalid syntax");
  EXPECT_TRUE(GetBool(Value(-0.5)).value);
  EXPECT_EQ(GetBool(Value(common::Map{})).err.Text(), "不能转布尔类型,数据类型未知或错误");

  EXPECT_EQ(FieldTypeString("float"), "float");
  EXPECT_EQ(FieldTypeString("double"), "UNKNOWN");
}

TEST(Numberx, GetValueByType) {
  using namespace host::numberx;
  EXPECT_EQ(GetValueByType("", Value("12.5")).value, Value("12.5"));
  EXPECT_EQ(GetValueByType("", Value(true)).value, Value(1.0));
  EXPECT_EQ(GetValueByType("", Value(uint16_t(7))).value, Value(7.0));
  EXPECT_EQ(
      GetValueByType("", Value(common::List{})).err.Text(),
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool");
  EXPECT_EQ(GetValueByType("integer", Value("42")).value, Value(int64_t(42)));
  EXPECT_EQ(GetValueByType("boolean", Value(0.0)).value, Value(int64_t(0)));
  EXPECT_EQ(GetValueByType("string", Value(2.5)).value, Value("2.5"));
  EXPECT_EQ(GetValueByType("float", Value("x")).err.Text(),
            "转换值 x 到 float 错误,strconv.ParseFloat: parsing \"x\": invalid syntax");
}

}  // namespace
