// Whether a table's merged configuration is the same as the one a running client was built from,
// for a start that keeps the clients of unchanged tables.
#pragma once

#include "driver/model.h"

namespace driver {

// Every member the configuration reader fills, compared exactly: texts byte for byte, numbers by
// their bits (so -0 and 0 differ), lists in order, script sources as they are.
bool SameTable(const model::Model& a, const model::Model& b);

}  // namespace driver
