// Instance configurations kept as files, with the table scripts in files of their own.
//
// A script setting (connectionHandler, parseHandler, commandHandler, or a timer's script) may be
// written as {"$file": "parse.js"} instead of the script text; the path is taken relative to the
// directory of the instance file. ReadInstanceFile puts each named file's text in its place, so the
// result is the plain form the driver manager sends. Everything else is left byte for byte.
#pragma once

#include <string>

#include "common/error.h"

namespace tools {

// The instance file at `path` with its script files inlined. Errors name the instance file, the
// setting and the script file.
common::Result<std::string> ReadInstanceFile(const std::string& path);

// The same for an instance text read from `path` (relative script paths are resolved against its
// directory).
common::Result<std::string> InlineScriptFiles(const std::string& text, const std::string& path);

}  // namespace tools
