// Number conversions of output values: the four converters and GetValueByType.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"

namespace host::numberx {

using common::Error;
using common::Result;
using common::Value;

// FieldType: "string", "boolean", "integer", "float".
using FieldType = std::string_view;
inline constexpr FieldType kString = "string";
inline constexpr FieldType kBoolean = "boolean";
inline constexpr FieldType kInteger = "integer";
inline constexpr FieldType kFloat = "float";
// The name for the four known types, "UNKNOWN" for anything else.
std::string_view FieldTypeString(FieldType t);

Result<std::string> GetString(const Value& v);
Result<double> GetFloat(const Value& v);
Result<int64_t> GetInt(const Value& v);
Result<bool> GetBool(const Value& v);

// Converts `v` to the named type; the empty name (or any other) keeps texts and turns numbers and
// booleans into doubles.
Result<Value> GetValueByType(FieldType t, const Value& v);

// The shortest plain decimal (no exponent) that reads back as `d` at its precision.
std::string FormatPlain(double d, common::FloatWidth width);

}  // namespace host::numberx
