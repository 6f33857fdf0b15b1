// JSON text from outside (configurations, command bodies, frames) into values and typed records.
//
// Checks beyond "no crash": the writer's output always reads back, writing what was read back gives
// the same text, and CopyByJson's direct path reads a value exactly as its JSON text would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support.h"

namespace {

using fuzzsupport::Fail;

namespace json = common::json;

struct Inner {
  int8_t I8 = 0;
  uint16_t U16 = 0;
  float F32 = 0;
  std::optional<std::string> Text;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("i8", s.I8);
    v("u16", s.U16);
    v("f32", s.F32);
    v("text", s.Text);
  }
};

// One member of every kind the records of this system use.
struct Record {
  int64_t I64 = 0;
  int32_t I32 = 0;
  uint64_t U64 = 0;
  double F64 = 0;
  bool Flag = false;
  std::string Name;
  common::Bytes Data;
  common::Value Any;
  json::RawJson Raw;
  std::optional<int32_t> Opt;
  std::vector<Inner> List;
  std::map<std::string, double> Nums;
  std::optional<std::map<std::string, common::Value>> Params;
  Inner Nested;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("i64", s.I64);
    v("i32", s.I32);
    v("u64", s.U64);
    v("f64", s.F64);
    v("flag", s.Flag);
    v("name", s.Name);
    v("data", s.Data);
    v("any", s.Any);
    v("raw", s.Raw);
    v("opt", s.Opt);
    v("list", s.List);
    v("nums", s.Nums);
    v("params", s.Params);
    v("nested", s.Nested);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  double d = 0;
  json::ReadNumber(text, d);

  common::Result<common::Value> parsed = json::Parse(text);
  if (parsed.err) return 0;

  common::Result<std::string> out = json::Marshal(parsed.value);
  if (out.err) Fail("a parsed value could not be written", std::string(text), out.err.Text());
  common::Result<common::Value> again = json::Parse(out.value);
  if (again.err) Fail("written JSON does not read back", out.value, again.err.Text());
  common::Result<std::string> out2 = json::Marshal(again.value);
  if (out2.value != out.value) Fail("writing what was read back changes the text", out.value, out2.value);

  // The direct path of CopyByJson against the text path it stands for.
  for (const common::Value* v : {&parsed.value, &again.value}) {
    Record direct, viaText;
    common::Error e1 = common::CopyByJson(&direct, v);
    std::string vtext = json::Marshal(*v).value;
    common::Error e2 = json::Unmarshal(vtext, viaText);
    if (static_cast<bool>(e1) != static_cast<bool>(e2))
      Fail("CopyByJson and reading the JSON text disagree on an error", vtext, e1 ? e1.Text() : e2.Text());
    if (!e1) {
      std::string a = json::Marshal(direct).value, b = json::Marshal(viaText).value;
      if (a != b) Fail("CopyByJson and reading the JSON text give different records", a, b);
    }
  }
  return 0;
}
