#include "instance_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/json.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

bool readWhole(const fs::path& p, std::string& out, std::string& why) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    why = "is a directory";
    return false;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

common::Result<std::string> InlineScriptFiles(const std::string& text, const std::string& path) {
  // A script setting whose value is an object holding only "$file". Keys match without regard to
  // letter case, as the driver reads them. Inside a JSON string every quote is escaped, so the
  // pattern cannot match script text.
  static const std::regex ref(
      R"RE(("(?:connectionHandler|parseHandler|commandHandler|script)")(\s*:\s*)\{\s*"\$file"\s*:\s*("(?:[^"\\]|\\.)*")\s*\})RE",
      std::regex::ECMAScript | std::regex::icase);
  const fs::path base = fs::path(path).parent_path();
  std::string out;
  out.reserve(text.size());
  auto begin = std::sregex_iterator(text.begin(), text.end(), ref);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    std::string setting = m[1].str().substr(1, m[1].length() - 2);
    auto name = common::json::Parse(m[3].str());
    if (name.err || !name.value.IsString() || name.value.AsString().empty())
      return {{}, common::Error::New(path + ": " + setting + ": \"$file\" must name a script file")};
    fs::path file = name.value.AsString();
    if (file.is_relative()) file = base / file;
    std::string script, why;
    if (!readWhole(file, script, why))
      return {{},
              common::Error::New(path + ": " + setting + " names " + name.value.AsString() +
                                 ", which cannot be read (" + file.string() + ": " + why + ")")};
    out.append(text, last, m.position(0) - last);
    out += m[1].str();
    out += m[2].str();
    common::json::AppendString(out, script, {.escapeHtml = false});
    last = m.position(0) + m.length(0);
  }
  out.append(text, last, std::string::npos);
  // A "$file" left over stands somewhere the driver takes no script: say so rather than send it.
  static const std::regex stray(R"RE(\{\s*"\$file"\s*:)RE");
  if (std::regex_search(out, stray))
    return {{},
            common::Error::New(path + ": \"$file\" is only taken for connectionHandler, parseHandler, "
                                      "commandHandler and a timer's script")};
  return {std::move(out), {}};
}

common::Result<std::string> ReadInstanceFile(const std::string& path) {
  std::string text, why;
  if (!readWhole(path, text, why)) return {{}, common::Error::New("cannot read " + path + ": " + why)};
  return InlineScriptFiles(text, path);
}

}  // namespace tools
