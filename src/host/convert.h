// Tag value rules: scaling, rounding and coefficient (Value) and the range rules (Range).
#pragma once

#include <optional>
#include <string>

#include "contract/records.h"
#include "host/decimal.h"

namespace host::convert {

// Clamping and linear conversion by tagValue, then rounding to `fixed` places, then the coefficient.
Decimal Value(const contract::Tag& tag, const Decimal& raw);

struct RangeResult {
  std::optional<double> value;  // stored under the tag id
  std::optional<double> raw;    // stored under "<tag>__invalid"
  std::string invalidType;      // stored under "<tag>__invalid__type" when not empty
  bool save = false;            // the value becomes the next previous value
};

// Applies the range rules `r` (may be null) to `d` given the previous value `prev`.
RangeResult Range(const contract::Range* r, const std::optional<Decimal>& prev, const std::optional<Decimal>& d);

// The "valid" rule set: the conditions describe valid values.
RangeResult conditions(const contract::Range& r, const std::optional<Decimal>& prev, const Decimal& d);
// The "invalid" rule set: the first condition that holds names the invalidity.
RangeResult invalidConditions(const contract::Range& r, const std::optional<Decimal>& prev, const Decimal& d);

}  // namespace host::convert
