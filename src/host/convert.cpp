/*
 * Scales raw tag readings and judges readings against range rules, computing in Decimal and
 * converting to double for the result. Value does the scaling; Range picks the rule: plain bounds
 * first, otherwise a set of valid or of invalid conditions. Both sets test a reading through
 * holds, and boundary works the same modes backwards to find a replacement. No reading is kept
 * between calls, so the caller supplies the previous value.
 */
#include "host/convert.h"

#include <algorithm>

namespace host::convert {

namespace {

using contract::RangeCondition;

// A configured bound or coefficient. The configuration is JSON, which has no NaN or infinities, so
// the number is always finite.
inline Decimal dec(double d) { return Decimal::FromDouble(d).value_or(Decimal()); }

const Decimal& hundred() {
  static const Decimal h = Decimal::FromInt64(100);
  return h;
}

// The tested number of a condition, or none when the condition cannot hold.
std::optional<Decimal> tested(const RangeCondition& c, const std::optional<Decimal>& prev, const Decimal& d) {
  if (c.Mode == "number") return d;
  if (c.Mode == "delta") {
    if (!prev) return std::nullopt;
    return d - *prev;
  }
  if (c.Mode == "rate") {
    // A rate needs a non-zero previous value to divide by. From 50 to 60 it is (60 - 50) / 50 *
    // 100 = 20; a negative previous value turns the sign round, so -50 to -40 gives -20.
    if (!prev || prev->IsZero()) return std::nullopt;
    return (d - *prev).Div(*prev) * hundred();
  }
  return std::nullopt;
}

// Range bounds are inclusive, while greater and less are strict. A condition with a missing bound,
// an unknown kind or no tested number does not hold, which counts against the reading in a valid
// set and for it in an invalid one.
bool holds(const RangeCondition& c, const std::optional<Decimal>& prev, const Decimal& d) {
  std::optional<Decimal> x = tested(c, prev, d);
  if (!x) return false;
  if (c.Condition == "range") {
    if (!c.MinValue || !c.MaxValue) return false;
    return dec(*c.MinValue) <= *x && *x <= dec(*c.MaxValue);
  }
  if (c.Condition == "greater") return c.Value && *x > dec(*c.Value);
  if (c.Condition == "less") return c.Value && *x < dec(*c.Value);
  return false;
}

// p x (1 + pct / 100)
double rateBound(const Decimal& p, double pct) {
  // Undoes the rate formula: a previous value of 50 and a limit of 20 percent give 60.
  return (p * (Decimal::FromInt64(1) + dec(pct).Div(hundred()))).ToDouble();
}

// The replacement that "boundary" takes from the default condition of the valid rule set.
std::optional<double> boundary(const RangeCondition* c, const std::optional<Decimal>& prev, const Decimal& d,
                               double v) {
  if (!c) return std::nullopt;
  bool isRange = c->Condition == "range";
  bool isThreshold = c->Condition == "greater" || c->Condition == "less";
  if (c->Mode == "number") {
    if (isRange && c->MinValue && c->MaxValue) {
      if (d < dec(*c->MinValue)) return dec(*c->MinValue).ToDouble();
      if (d > dec(*c->MaxValue)) return dec(*c->MaxValue).ToDouble();
      return std::nullopt;
    }
    if (isThreshold && c->Value) return dec(*c->Value).ToDouble();
    return std::nullopt;
  }
  if (c->Mode == "delta") {
    if (!prev) return v;
    if (isRange && c->MinValue && c->MaxValue) {
      Decimal x = d - *prev;
      if (x < dec(*c->MinValue)) return (*prev + dec(*c->MinValue)).ToDouble();
      // With a previous value of 10 and a largest delta of 5, a reading of 20 has moved by 10 and
      // is replaced by 10 + 5 = 15.
      if (x > dec(*c->MaxValue)) return (*prev + dec(*c->MaxValue)).ToDouble();
      return std::nullopt;
    }
    if (isThreshold && c->Value) return (*prev + dec(*c->Value)).ToDouble();
    return std::nullopt;
  }
  if (c->Mode == "rate") {
    if (!prev || prev->IsZero()) return v;
    if (isRange && c->MinValue && c->MaxValue) {
      Decimal x = (d - *prev).Div(*prev) * hundred();
      if (x < dec(*c->MinValue)) return rateBound(*prev, *c->MinValue);
      if (x > dec(*c->MaxValue)) return rateBound(*prev, *c->MaxValue);
      return std::nullopt;
    }
    if (isThreshold && c->Value) return rateBound(*prev, *c->Value);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> prevDouble(const std::optional<Decimal>& prev) {
  if (!prev) return std::nullopt;
  return prev->ToDouble();
}

}  // namespace

Decimal Value(const contract::Tag& tag, const Decimal& raw) {
  Decimal v = raw;
  if (tag.TagValue) {
    const contract::TagValue& tv = *tag.TagValue;
    if (tv.MinRaw && v < dec(*tv.MinRaw)) v = dec(*tv.MinRaw);
    if (tv.MaxRaw && v > dec(*tv.MaxRaw)) v = dec(*tv.MaxRaw);
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue) {
      Decimal minRaw = dec(*tv.MinRaw), maxRaw = dec(*tv.MaxRaw);
      // Equal raw bounds would make the divisor zero, so scaling is skipped. Otherwise raw bounds
      // 0 to 100 mapped onto 0 to 10 turn 50 into 5.
      if (maxRaw != minRaw) {
        Decimal minValue = dec(*tv.MinValue);
        v = (raw - minRaw).Div(maxRaw - minRaw) * (dec(*tv.MaxValue) - minValue) + minValue;
      }
    }
  }
  if (tag.Fixed) v = v.Round(std::clamp(*tag.Fixed, -contract::Tag::kMaxFixed, contract::Tag::kMaxFixed));
  // Applied after rounding, so the result can have more decimals than Fixed: 1.26 with Fixed 1
  // becomes 1.3, and a Mod of 0.25 then gives 0.325.
  if (tag.Mod) v = v * dec(*tag.Mod);
  return v;
}

RangeResult conditions(const contract::Range& r, const std::optional<Decimal>& prev, const Decimal& d) {
  RangeResult out;
  out.save = true;
  double v = d.ToDouble();
  if (r.Conditions.empty()) {
    out.value = v;
    return out;
  }
  const RangeCondition* def = nullptr;
  for (const RangeCondition& c : r.Conditions) {
    // The last condition marked as default wins. Only the boundary action uses it, and without one
    // that action leaves the value unset.
    if (c.DefaultCondition) def = &c;
  }
  for (const RangeCondition& c : r.Conditions) {
    if (holds(c, prev, d)) {
      out.value = v;
      return out;
    }
  }
  // No condition held, so the reading is invalid. raw keeps it beside whatever replacement is
  // chosen below; an action not listed there leaves value unset.
  if (r.InvalidAction == "save") out.raw = v;
  if (r.Active == "fixed") {
    out.value = r.FixedValue ? std::optional<double>(dec(*r.FixedValue).ToDouble()) : std::nullopt;
  } else if (r.Active == "latest") {
    out.value = prev ? prevDouble(prev) : std::optional<double>(v);
  } else if (r.Active == "boundary") {
    out.value = boundary(def, prev, d, v);
  }
  return out;
}

RangeResult invalidConditions(const contract::Range& r, const std::optional<Decimal>& prev, const Decimal& d) {
  RangeResult out;
  out.save = true;
  double v = d.ToDouble();
  const RangeCondition* hit = nullptr;
  // The first condition that holds decides, so their order settles which InvalidType is reported
  // when several match.
  for (const RangeCondition& c : r.Conditions) {
    if (holds(c, prev, d)) {
      hit = &c;
      break;
    }
  }
  if (!hit) {
    out.value = v;
    return out;
  }
  out.invalidType = hit->InvalidType;
  if (r.InvalidAction == "save") out.raw = v;
  if (r.Active == "fixed") {
    out.value = r.FixedValue ? std::optional<double>(dec(*r.FixedValue).ToDouble()) : std::nullopt;
  } else if (r.Active == "latest") {
    out.value = prev ? prevDouble(prev) : std::optional<double>(v);
  }
  return out;
}

RangeResult Range(const contract::Range* r, const std::optional<Decimal>& prev, const std::optional<Decimal>& d) {
  RangeResult out;
  if (!d) return out;
  if (!r) {
    out.value = d->ToDouble();
    return out;
  }
  // When both plain bounds are set, Method and the conditions are not looked at. One bound alone
  // does not count.
  if (r->MinValue && r->MaxValue) {
    double v = d->ToDouble();
    Decimal lo = dec(*r->MinValue), hi = dec(*r->MaxValue);
    if (lo <= *d && *d <= hi) {
      out.value = v;
    } else if (r->Active == "fixed") {
      out.value = r->FixedValue ? dec(*r->FixedValue).ToDouble() : v;
    } else if (r->Active == "latest") {
      out.value = prevDouble(prev);
    } else if (r->Active == "discard") {
    } else if (r->Active == "boundary") {
      if (*d < lo)
        out.value = lo.ToDouble();
      else if (*d > hi)
        out.value = hi.ToDouble();
    } else {
      out.value = v;
    }
    return out;
  }
  if (r->Method == "valid") return conditions(*r, prev, *d);
  if (r->Method == "invalid") return invalidConditions(*r, prev, *d);
  // Without both bounds or a known Method the reading passes unchanged.
  out.value = d->ToDouble();
  return out;
}

}  // namespace host::convert
