// Runs every example of the script author's reference (docs/scripts.md) and of the binary example's
// walk-through through wsdriver-script and compares what it prints with the output shown under it, so
// the texts cannot drift from the product. In the markdown, a script file is a js block after a
// marker line, and an example is a console block of commands ("$ " lines), each followed by its
// output:
//
//   <!-- file: parse.js -->
//   ```js
//   function handler(client, data) { ... }
//   ```
//   ```console
//   $ wsdriver-script parse parse.js --hex '00 fa'
//   {"id":"dev1",...}
//   $ wsdriver-script parse parse.js --text oops 2>&1   # exit status 1
//   ...
//   ```
//
// The commands run in the shell; a trailing "# exit status N" is the exit status expected (0 when
// absent). Date and time stamps in log lines and record times of the current time ("time":17...) are
// ignored.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace fs = std::filesystem;

namespace {

using testsupport::env;
using testsupport::readFile;

struct Example {
  int line;
  int exit;
  std::string command, expected;
};

struct Doc {
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  std::vector<Example> examples;
};

Doc parseDoc(const std::string& md) {
  Doc d;
  static const std::regex file(R"(<!-- file: ([\w.-]+) -->\n```(?:js|json|text)\n([\s\S]*?)```)");
  for (auto it = std::sregex_iterator(md.begin(), md.end(), file); it != std::sregex_iterator(); ++it)
    d.files.emplace_back((*it)[1], (*it)[2]);
  static const std::regex block(R"(```console\n([\s\S]*?)```)");
  static const std::regex exitNote(R"(\s+# exit status (\d+)$)");
  for (auto it = std::sregex_iterator(md.begin(), md.end(), block); it != std::sregex_iterator(); ++it) {
    int line = 1 + static_cast<int>(std::count(md.begin(), md.begin() + it->position(1), '\n'));
    std::stringstream body((*it)[1]);
    for (std::string l; std::getline(body, l); ++line) {
      if (l.rfind("$ ", 0) == 0) {
        Example ex{line, 0, l.substr(2), {}};
        std::smatch m;
        if (std::regex_search(ex.command, m, exitNote)) {
          ex.exit = std::stoi(m[1]);
          ex.command = ex.command.substr(0, m.position(0));
        }
        d.examples.push_back(std::move(ex));
      } else if (!d.examples.empty()) {
        d.examples.back().expected += l + "\n";
      }
    }
  }
  return d;
}

// Log lines carry the time they were written.
std::string normalise(std::string s) {
  s = std::regex_replace(s, std::regex(R"(time=\S+ )"), "time=T ");
  s = std::regex_replace(s, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"), "YYYY/MM/DD hh:mm:ss");
  s = std::regex_replace(s, std::regex(R"(("time":|Time:)1[7-9]\d{11}\b)"), "$1T");
  return s;
}

// Runs the examples of one markdown file in `cwd` (empty: a new folder). Returns how many ran.
size_t runExamples(const fs::path& md, const fs::path& cwd) {
  const fs::path bin = env("WSDRIVER_BIN");
  const std::string text = readFile(md);
  EXPECT_FALSE(text.empty()) << md;
  Doc doc = parseDoc(text);
  char tmpl[] = "/tmp/wsdriver-docs-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const auto& [name, body] : doc.files) std::ofstream(dir / name) << body;
  for (const auto& ex : doc.examples) {
    SCOPED_TRACE(md.filename().string() + ":" + std::to_string(ex.line) + ": " + ex.command);
    static const std::regex tool(R"((^|\s)(?:build/bin/)?wsdriver-script )");
    std::string cmd = std::regex_replace(ex.command, tool, "$1" + (bin / "wsdriver-script").string() + " ");
    EXPECT_NE(cmd, ex.command) << "an example runs wsdriver-script";
    cmd = "cd '" + (cwd.empty() ? dir : cwd).string() + "' && " + cmd;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) continue;
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int st = pclose(p);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, ex.exit) << out;
    EXPECT_EQ(normalise(out), normalise(ex.expected));
  }
  fs::remove_all(dir);
  return doc.examples.size();
}

}  // namespace

// The reference's examples run in an empty folder: require() finds nothing there but the built-ins.
TEST(ScriptReference, EveryExampleRunsAsShown) {
  const fs::path root = env("WSDRIVER_ROOT");
  ASSERT_FALSE(root.empty());
  EXPECT_GE(runExamples(root / "docs/scripts.md", {}), 10u);
}

// The instance file reference's examples run in an empty folder with the files it shows.
TEST(InstanceReference, EveryExampleRunsAsShown) {
  const fs::path root = env("WSDRIVER_ROOT");
  ASSERT_FALSE(root.empty());
  EXPECT_GE(runExamples(root / "docs/instance.md", {}), 8u);
}

// The binary example's walk-through runs in the repository, whose example files it names.
TEST(ScriptReference, TheBinaryExampleWalkThroughRunsAsShown) {
  const fs::path root = env("WSDRIVER_ROOT");
  EXPECT_GE(runExamples(root / "examples/modbus/README.md", root), 3u);
}
