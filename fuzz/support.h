// What the fuzz targets share: how a broken property is reported, and a log sink that drops lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace fuzzsupport {

// Reports a broken property with the value that shows it and stops the run; libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n  %s\n", what, detail.c_str());
  std::abort();
}
// The same with the two values that disagree.
[[noreturn]] inline void Fail(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, first.c_str(), second.c_str());
  std::abort();
}

// Log lines are formatted (their texts of outside values are part of what is tried) and dropped.
struct NullSink : logger::Sink {
  void Write(std::string_view) override {}
};

}  // namespace fuzzsupport
