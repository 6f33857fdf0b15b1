// Helpers shared by the broker writers of the host (points, warnings, log messages).
#pragma once

#include <string>

#include "common/error.h"
#include "contract/records.h"
#include "contract/start_cache.h"

namespace host {

// The table of a device: `tableId` when given, else the only table of the start configuration that
// lists the device.
common::Result<std::string> ResolveTable(const contract::StartConfigCache& cache, const std::string& tableId,
                                         const std::string& deviceId);

// A double as %f writes it: six places, NaN, +Inf, -Inf.
std::string FormatSixPlaces(double d);

// RFC 3339 without fractional seconds in the time's own zone (Z for a zero offset). `ts` is RFC 3339
// text, fractional seconds allowed; without one, the current local time is used. Text that is not
// RFC 3339 passes unchanged.
std::string FormatRFC3339(const std::optional<contract::Timestamp>& ts);

// The current local time as "2006-01-02 15:04:05".
std::string LocalTimeText();

}  // namespace host
