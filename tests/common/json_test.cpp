#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/value.h"
#include "contract/records.h"

using common::Value;
namespace json = common::json;

TEST(JsonWrite, NumbersAsEcmaScript) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {5, "5"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {-0.0, "0"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {18446744073709551615.0, "18446744073709552000"},
      {-1.5e-10, "-1.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {4503599627370495.5, "4503599627370495.5"},
      {-23.45, "-23.45"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FormatNumber(c.d), c.want) << c.d;
  // The fixed form written in one conversion has the digits of the general shortest form, across the
  // whole range it covers: decimal readings, neighbours of powers of ten and of 2^53, random bits.
  auto general = [](double d) {
    std::string s;
    common::AppendShortest(s, d, {.width = common::FloatWidth::Float64, .exponent = false, .expDigits = 1});
    return s;
  };
  std::vector<double> ds;
  for (int k = 1; k < 20000; k += 7) ds.insert(ds.end(), {k / 100.0, k / 10.0, -k / 1000.0, k * 0.1 * 3});
  for (double p = 1e-6; p < 1e16; p *= 10)
    ds.insert(ds.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), p / 3});
  for (double x = 9007199254740992.0, i = 0; i < 8; ++i) ds.push_back(x = std::nextafter(x, 0.0));
  uint64_t bits = 0x9e3779b97f4a7c15;
  while (ds.size() < 60000) {
    bits = bits * 6364136223846793005u + 1442695040888963407u;
    double d;
    uint64_t b = (bits & 0x800fffffffffffffu) | (uint64_t(1003 + (bits >> 52) % 74) << 52);  // 2^-20 .. 2^53
    std::memcpy(&d, &b, sizeof d);
    ds.push_back(d);
  }
  for (double d : ds) {
    if (std::fabs(d) >= 1e-6) {
      ASSERT_EQ(json::FormatNumber(d), general(d)) << d;
    }
  }
  EXPECT_EQ(json::FormatNumber(0.1f, common::FloatWidth::Float32), "0.1");
  auto r = json::Marshal(Value(std::nan("")));
  EXPECT_TRUE(r.err);
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"\\\n\t\x01", R"("\"\\\n\t\u0001")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xff!", R"("ok\ufffd!")"},
      {"温度", "\"温度\""},
      {"\xe6\xb8", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Map keys are sorted by byte value, which puts "B" (0x42) before "a" (0x61). Records keep the
// order of their members, and unset optional members are written as null instead of being left
// out.
TEST(JsonWrite, RecordsInDeclarationOrderMapsSorted) {
  contract::Log log{"s1", "ok", 12, "done"};
  EXPECT_EQ(json::Marshal(log).value, R"({"serialNo":"s1","status":"ok","time":12,"desc":"done"})");
  common::Map m{{"b", Value(1.0)}, {"a", Value("x")}, {"B", Value(nullptr)}};
  EXPECT_EQ(json::Marshal(Value(m)).value, R"({"B":null,"a":"x","b":1})");
  contract::Tag t;
  t.ID = "temp";
  EXPECT_EQ(json::Marshal(t).value, R"({"id":"temp","name":"","tagValue":null,"fixed":null,"mod":null,"range":null})");
  // The command bytes 1, 2, 3 are written as base64 text, "AQID", not as an array of numbers.
  contract::Command c{"t", "d", "s", {1, 2, 3}};
  EXPECT_EQ(json::Marshal(c).value, R"({"table":"t","id":"d","serialNo":"s","command":"AQID"})");
}

TEST(JsonRead, Rules) {
  contract::Log log;
  log.Desc = "keep";
  ASSERT_FALSE(json::Unmarshal(R"({"SERIALNO":"a","Status":"b","time":7,"unknown":[1,2]})", log));
  EXPECT_EQ(log.SerialNo, "a");
  EXPECT_EQ(log.Status, "b");
  EXPECT_EQ(log.UnixTime, 7);
  EXPECT_EQ(log.Desc, "keep");  // absent keys leave defaults

  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"time":1.5})", false},
      {R"({"time":1e3})", false},
      {R"({"time":"1"})", false},
      {R"({"serialNo":5})", false},
      {R"({"time":-9223372036854775808})", true},
      {R"({"time":9223372036854775808})", false},
      {R"({"time":null})", true},
      {"[1]", false},
      {"{", false},
      {"", false},
  };
  for (const auto& c : cases) {
    contract::Log l;
    EXPECT_EQ(json::Unmarshal(c.text, l).Ok(), c.ok) << c.text;
  }
}

TEST(JsonRead, AnyValuesBecomeDoubles) {
  contract::Field f;
  ASSERT_FALSE(json::Unmarshal(R"({"value":{"a":[1,9007199254740993,"x",true,null]}})", f));
  const Value* a = f.Value.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->AsList()[0].GetKind(), Value::Kind::Float64);
  EXPECT_EQ(a->AsList()[1].AsDouble(), 9007199254740992.0);
  EXPECT_EQ(a->AsList()[2].AsString(), "x");
}

TEST(JsonRead, OptionalsAndNested) {
  contract::Tag t;
  ASSERT_FALSE(json::Unmarshal(
      R"({"id":"x","fixed":2,"mod":0.5,"range":{"method":"valid","conditions":[{"mode":"number","minValue":1}]}})", t));
  ASSERT_TRUE(t.Fixed);
  EXPECT_EQ(*t.Fixed, 2);
  ASSERT_TRUE(t.Range);
  EXPECT_EQ(t.Range->Conditions.at(0).MinValue, 1.0);
  // This expects an error: 3000000000 is above the int32 maximum of 2147483647 and must not wrap
  // round.
  EXPECT_TRUE(json::Unmarshal(R"({"fixed":3000000000})", t));  // out of int32 range
}

TEST(CopyByJson, Errors) {
  contract::Log l;
  Value v(common::Map{{"serialNo", Value(1.0)}});
  EXPECT_EQ(common::CopyByJson<contract::Log>(nullptr, &v).Text(), "dst cannot be nil");
  EXPECT_EQ(common::CopyByJson(&l, static_cast<const Value*>(nullptr)).Text(), "src cannot be nil");
  EXPECT_EQ(common::CopyByJson(&l, &v).Text().rfind("unable to unmarshal into dst: ", 0), 0u);
  Value nan(std::nan(""));
  EXPECT_EQ(common::CopyByJson(&l, &nan).Text().rfind("unable to marshal src: ", 0), 0u);
  std::vector<contract::Log> logs;
  Value list(common::List{Value(common::Map{{"serialNo", Value("a")}})});
  ASSERT_FALSE(common::CopyByJson(&logs, &list));
  EXPECT_EQ(logs.at(0).SerialNo, "a");
}

namespace {
struct Rec {
  std::string ID;
  int64_t Time = 0;
  std::map<std::string, Value> Values;
  bool Flag = false;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
    v("time", s.Time);
    v("values", s.Values);
    v("flag", s.Flag);
  }
};
}  // namespace

// Reading a value directly must give what writing it as JSON and reading the text gives: the same
// record, or the same error text.
TEST(CopyByJson, DirectReadMatchesTheJsonRoundTrip) {
  using common::List;
  using common::Map;
  const std::string bad = "a\xff";
  const Value cases[] = {
      Value(Map{{"id", Value("d1")},
                {"time", Value(int64_t(1700000000000))},
                {"values", Value(Map{{"t", Value(21.5)}, {"n", Value(int64_t(3))}})}}),
      Value(Map{{"ID", Value("folded")},
                {"Time", Value(uint64_t(7))},
                {"values", Value(Map{{"u", Value(uint64_t(1) << 63)}})}}),
      Value(Map{{"time", Value(1.5)}}),                                       // fraction into an integer
      Value(Map{{"time", Value(1e19)}}),                                      // integral double beyond int64
      Value(Map{{"time", Value(uint64_t(1) << 63)}}),                         // integer beyond int64
      Value(Map{{"time", Value("12")}}),                                      // text into an integer
      Value(Map{{"id", Value(int64_t(5))}}),                                  // number into text
      Value(Map{{"flag", Value(2.25)}}),                                      // number into bool
      Value(Map{{"values", Value(List{Value(1.0)})}}),                        // list into map
      Value(Map{{"values", Value(Map{{"b", Value(common::Bytes{1, 2})}})}}),  // bytes become base64 text
      Value(Map{{"values", Value(Map{{"f", Value(0.1f)}})}}),                 // 32-bit float
      Value(Map{{"values", Value(Map{{"x", Value(-0.0)}})}}),
      Value(Map{{"id", Value(bad)}}),  // invalid UTF-8 is replaced
      Value(Map{{bad, Value(int64_t(1))}}),
      Value(Map{{"values", Value(Map{{"nan", Value(std::nan(""))}})}}),
      Value(List{Value(int64_t(1))}),
      Value("text"),
      Value(),
  };
  for (const Value& v : cases) {
    Rec direct, viaText;
    common::Error e1 = common::CopyByJson(&direct, &v);
    std::string text;
    common::Error e2 = json::MarshalTo(text, v);
    if (!e2) e2 = json::Unmarshal(text, viaText);
    std::string label = json::Marshal(v).value;
    ASSERT_EQ(bool(e1), bool(e2)) << label << ": " << e1.Text() << " / " << e2.Text();
    if (e1) {
      EXPECT_NE(e1.Text().find(e2.Text()), std::string::npos) << label;
      continue;
    }
    EXPECT_EQ(direct.ID, viaText.ID) << label;
    EXPECT_EQ(direct.Time, viaText.Time) << label;
    EXPECT_EQ(direct.Flag, viaText.Flag) << label;
    EXPECT_EQ(json::Marshal(direct.Values).value, json::Marshal(viaText.Values).value) << label;
    for (const auto& [k, x] : direct.Values)
      EXPECT_EQ(x.GetKind(), viaText.Values.at(k).GetKind()) << label << " " << k;
  }
}

// Every number literal reads as the nearest double, whichever road it takes: straight into an any
// value, into a record member (the configuration), or through CopyByJson's text (script results).
TEST(JsonRead, NumbersToTheNearestDouble) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"5e-23", 5e-23},
      {"3776336.4169174093", 3776336.4169174093},
      {"123456789.12345679", 123456789.12345679},
      {"-0.30000000000000004", -0.30000000000000004},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},  // smallest subnormal
      {"2.2250738585072009e-308", 2.2250738585072009e-308},  // largest subnormal
      {"1e-320", 1e-320},
      {"9007199254740991", 9007199254740991.0},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: a tie, to even
      {"9007199254740993.0000000001", 9007199254740994.0},
      {"9223372036854775808", 9223372036854775808.0},    // 2^63
      {"18446744073709551616", 18446744073709551616.0},  // beyond every integer kind
      {"1e308", 1e308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e-400", 0.0},  // too small for a double: zero
  };
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const Case& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_FALSE(v.err) << c.text << ": " << v.err.Text();
    EXPECT_TRUE(same(v.value.AsDouble(), c.want)) << c.text << " read as " << v.value.AsDouble();

    contract::Tag tag;
    ASSERT_FALSE(json::Unmarshal(fmt::format(R"({{"mod":{0},"tagValue":{{"maxRaw":{0}}}}})", c.text), tag)) << c.text;
    EXPECT_TRUE(same(*tag.Mod, c.want)) << c.text << " read as " << *tag.Mod;
    EXPECT_TRUE(same(*tag.TagValue->MaxRaw, c.want)) << c.text;

    // -0 and an integral double send the record through its JSON text.
    Value result(common::Map{{"values", Value(common::Map{{"x", Value(c.want)}, {"z", Value(-0.0)}})}});
    ASSERT_FALSE(json::ReadsAsItsJson(result));
    Rec rec;
    ASSERT_FALSE(common::CopyByJson(&rec, &result)) << c.text;
    EXPECT_TRUE(same(rec.Values.at("x").AsDouble(), c.want))
        << c.text << " came back as " << rec.Values.at("x").AsDouble();
    EXPECT_TRUE(same(rec.Values.at("z").AsDouble(), 0.0));
  }
  auto big = json::Parse("[1e400]");
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err.Text(), "json: cannot unmarshal number into Go value of type float64");
  EXPECT_TRUE(json::Parse("-1.8e308").err);
}

// Nesting is limited well inside any thread's stack; deeper documents are refused by the reader, so
// no walk of a parsed value (reading into records, writing, copying, destroying) can overflow it.
TEST(JsonRead, NestingIsLimited) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = json::Parse(nested(json::kMaxDepth));
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(json::Marshal(ok.value).value, nested(json::kMaxDepth));
  auto objects = json::Parse(R"({"a":)" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}");
  EXPECT_EQ(objects.err.Text(), fmt::format("invalid JSON: nesting deeper than {} levels", json::kMaxDepth));

  // A deep array under a key that no member takes still makes the whole document unreadable.
  contract::Tag tag;
  common::Error e = json::Unmarshal(R"({"id":"t","ignored":)" + nested(9990) + "}", tag);
  EXPECT_EQ(e.Text(), fmt::format("invalid JSON: nesting deeper than {} levels", json::kMaxDepth));
  EXPECT_TRUE(json::Parse("[1] x").err);
  EXPECT_TRUE(json::Parse("").err);
}

// Identical compares kind and value all the way down, NaN and -0 included.
TEST(ValueIdentical, KindsNanAndNegativeZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto list = [](std::initializer_list<Value> l) { return Value(common::List(l)); };
  common::Map m1{{"a", list({Value(nan)})}}, m2{{"a", list({Value(nan)})}}, m3{{"a", list({Value(-0.0)})}};
  EXPECT_TRUE(common::Identical(Value(m1), Value(m2)));
  // Ordinary equality follows floating-point rules, under which NaN differs from itself, so ==
  // fails on the same maps that Identical accepts.
  EXPECT_FALSE(Value(m1) == Value(m2));
  EXPECT_FALSE(common::Identical(Value(m3), Value(common::Map{{"a", list({Value(0.0)})}})));
  EXPECT_FALSE(common::Identical(Value(int64_t(1)), Value(1.0)));
  EXPECT_FALSE(common::Identical(list({Value(1)}), list({Value(1), Value(2)})));
  EXPECT_FALSE(common::Identical(Value(common::Map{{"a", Value()}}), Value(common::Map{{"b", Value()}})));
  EXPECT_TRUE(common::Identical(Value(common::Bytes{1, 2}), Value(common::Bytes{1, 2})));
}
