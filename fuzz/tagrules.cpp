// The tag value rules with generated tags and values, as point writing applies them: each value into
// an exact decimal, through scaling, rounding and coefficient, then the range rules against the value
// saved before; and the output type conversions of every value.
//
// Input: JSON {"tags":[tag, ...], "values":[value, ...]}; value i goes through tag i % tags.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "contract/records.h"
#include "host/convert.h"
#include "host/decimal.h"
#include "host/numberx.h"
#include "support.h"

namespace {

using fuzzsupport::Fail;

struct Input {
  std::vector<contract::Tag> Tags;
  std::vector<common::Value> Values;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("tags", s.Tags);
    v("values", s.Values);
  }
};

// A decimal's text reads back as the same decimal.
void checkText(const host::Decimal& d) {
  std::string s = d.String();
  host::Decimal back;
  if (!host::Decimal::Parse(s, back)) Fail("a decimal's text does not read back", s, "");
  if (!(back == d)) Fail("a decimal's text reads back as another number", s, back.String());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  common::Result<common::Value> parsed = common::json::Parse(text);
  if (parsed.err) return 0;
  Input in;
  // Values keep the parser's kinds (integers stay integers), as values from scripts do.
  if (const common::Value* vals = parsed.value.Find("values"); vals && vals->IsList()) in.Values = vals->AsList();
  if (const common::Value* tags = parsed.value.Find("tags")) {
    if (common::json::Decode(*tags, in.Tags)) return 0;
  }
  if (in.Tags.empty()) in.Tags.emplace_back();

  std::map<std::string, double> saved;
  for (size_t i = 0; i < in.Values.size() && i < 64; ++i) {
    const common::Value& raw = in.Values[i];
    const contract::Tag& tag = in.Tags[i % in.Tags.size()];
    for (std::string_view t : {host::numberx::kString, host::numberx::kBoolean, host::numberx::kInteger,
                               host::numberx::kFloat, std::string_view()}) {
      (void)host::numberx::GetValueByType(t, raw);
    }
    host::Decimal d;
    if (raw.IsSigned()) {
      d = host::Decimal::FromInt64(raw.AsInt64());
    } else if (raw.IsInteger()) {
      d = host::Decimal::FromUint64(raw.AsUint64());
    } else if (raw.IsFloat() && std::isfinite(raw.AsDouble())) {
      d = *host::Decimal::FromDouble(raw.AsDouble());
      (void)host::numberx::FormatPlain(raw.AsDouble(), common::FloatWidth::Float64);
    } else if (raw.IsString()) {
      if (!host::Decimal::Parse(raw.AsString(), d)) continue;
    } else {
      continue;
    }
    checkText(d);
    host::Decimal processed = host::convert::Value(tag, d);
    checkText(processed);
    std::optional<host::Decimal> prev;
    if (auto it = saved.find(tag.ID); it != saved.end()) prev = host::Decimal::FromDouble(it->second);
    host::convert::RangeResult r = host::convert::Range(tag.Range ? &*tag.Range : nullptr, prev, processed);
    if (r.value && r.save) saved[tag.ID] = *r.value;
  }
  return 0;
}
