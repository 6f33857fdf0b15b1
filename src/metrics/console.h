// The console page of the metrics listener and its data calls: the overview of the process and its
// tables, and the recent warning and error lines. Read-only; each answer is built at once from the
// registry's counters and the tap's records.
#pragma once

#include <string>

#include "metrics/metrics.h"

namespace metrics {

// The page itself: one HTML document with its script and style, no external assets.
const std::string& ConsolePage();

// GET /api/overview: the host's identity and uptime, link and broker state, one entry per table.
std::string ConsoleOverview(Registry& r);

// GET /api/errors: {"lines": [record, ...]}, the recent warning and error lines, oldest first.
std::string ConsoleErrors();

}  // namespace metrics
