/*
 * Prepares a table's configuration before its client is made: the driver passes over tables that
 * checkModelConfig refuses and hands the merged copy from mergeConfig to the client. Both judge
 * blank text through TrimSpace, which walks UTF-8 bytes inward from each end. Nothing here keeps
 * state between calls.
 */
#include "driver/model.h"

#include <set>

namespace driver::model {

namespace {

// Length of the white-space character that starts at `p`, or 0.
size_t spaceAt(const unsigned char* p, size_t n) {
  // Reads p[0] unchecked, so n must be at least 1; the longer forms test n before they touch later
  // bytes.
  unsigned c = p[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (n >= 2 && c == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (n >= 3 && c == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;  // U+1680
  if (n >= 3 && c == 0xE2 && p[1] == 0x80 &&
      ((p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF))
    return 3;                                                         // U+2000-200A, 2028, 2029, 202F
  if (n >= 3 && c == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  if (n >= 3 && c == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends at p[n-1], or 0.
size_t spaceBefore(const unsigned char* p, size_t n) {
  for (size_t len = 1; len <= 3 && len <= n; ++len) {
    // The length must match exactly: for " x", len 2 finds the blank in front and gets 1, which
    // does not end at the x.
    if (spaceAt(p + n - len, len) == len) return len;
  }
  return 0;
}

bool blank(const std::string& s) { return TrimSpace(s).empty(); }

}  // namespace

std::string TrimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t l = spaceAt(p + b, e - b);
    if (l == 0) break;
    b += l;
  }
  while (e > b) {
    size_t l = spaceBefore(p + b, e - b);
    if (l == 0) break;
    e -= l;
  }
  return std::string(s.substr(b, e - b));
}

Model mergeConfig(const Model& m) {
  if (m.Devices.empty() || m.Config.Tags.empty()) return m;
  Model out;
  out.Id = m.Id;
  out.ProjectId = m.ProjectId;
  out.Config = m.Config;
  out.Devices.reserve(m.Devices.size());
  for (const Device& d : m.Devices) {
    Device nd;
    nd.Id = d.Id;
    nd.ProjectId = m.ProjectId;
    nd.ModelId = m.Id;
    if (d.Config.Tags.empty()) {
      nd.Config.Tags = m.Config.Tags;
    } else {
      nd.Config.Tags = d.Config.Tags;
      std::set<std::string, std::less<>> seen;
      for (const auto& t : d.Config.Tags) seen.insert(t.ID);
      for (const auto& t : m.Config.Tags) {
        // Device tags come first and win; the insert also drops repeats within the table. Device
        // tags a, b with table tags b, c, c give a, b, c.
        if (seen.insert(t.ID).second) nd.Config.Tags.push_back(t);
      }
    }
    nd.Config.Settings.CustomId = blank(d.Config.Settings.CustomId) ? d.Id : d.Config.Settings.CustomId;
    nd.Config.Commands = d.Config.Commands;
    out.Devices.push_back(std::move(nd));
  }
  return out;
}

// Start calls this twice per table and pairs the two passes by position, so the answer must depend
// on c alone.
common::Error checkModelConfig(const Config& c) {
  const Settings& s = c.Settings;
  if (blank(s.Address)) return common::Error::New("未定义服务器地址");
  if (blank(s.ParseScript)) return common::Error::New("未定义接收数据处理脚本");
  if (blank(s.ConnectionScript)) return common::Error::New("未定义连接处理处理脚本");
  if (blank(s.CommandScript)) return common::Error::New("未定义指令处理脚本");
  return {};
}

}  // namespace driver::model
