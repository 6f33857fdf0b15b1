#include "driver/format.h"

#include "common/value.h"

namespace driver {

std::string fmtBytes(std::span<const uint8_t> b) {
  std::string s;
  s.reserve(2 + b.size() * 4);
  s += '[';
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    unsigned v = b[i];
    int n = 0;
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + (v / 10) % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
    s.append(buf, static_cast<size_t>(n));
  }
  s += ']';
  return s;
}

std::string fmtStringListMap(const std::map<std::string, std::vector<std::string>>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, list] : m) {
    if (!first) s += ' ';
    first = false;
    s += k;
    s += ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) s += ' ';
      s += list[i];
    }
    s += ']';
  }
  s += ']';
  return s;
}

std::string QueryEscape(std::string_view in) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(in.size() * 3);
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      s += static_cast<char>(c);
    } else if (c == ' ') {
      s += '+';
    } else {
      s += '%';
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  return s;
}

namespace {
bool tokenByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!tokenByte(c)) return std::string(key);
  }
  std::string s(key);
  bool upper = true;
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return s;
}

std::string fmtHeaders(const HeaderList& headers, bool mask) {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [k, v] : headers) m[CanonicalHeaderKey(k)].push_back(mask ? std::string(kMasked) : v);
  return fmtStringListMap(m);
}

std::string maskQueryValues(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = rest.find_first_of("&?");
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += url[url.size() - rest.size() - 1];
    first = false;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out += pair;
    } else {
      out += pair.substr(0, eq + 1);
      out += kMasked;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

namespace {

common::Value* member(common::Value& obj, std::string_view key) {
  if (!obj.isMap()) return nullptr;
  for (auto& [k, v] : obj.asMap()) {
    if (common::json::detail::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

void maskPairs(common::Value* list) {
  if (list == nullptr || !list->isList()) return;
  for (common::Value& item : list->asList()) {
    if (!item.isMap()) continue;
    for (auto& [k, v] : item.asMap()) {
      if (common::json::detail::EqualFold(k, "value") && !v.isNull()) v = common::Value(std::string(kMasked));
    }
  }
}

}  // namespace

std::string maskConfigText(std::string_view text) {
  common::Result<common::Value> doc = common::json::Parse(text);
  if (doc.err) return std::string(text);
  common::Value* tables = member(doc.value, "tables");
  if (tables == nullptr || !tables->isList()) return std::string(text);
  for (common::Value& t : tables->asList()) {
    common::Value* cfg = member(t, "device");
    common::Value* settings = cfg ? member(*cfg, "settings") : nullptr;
    if (settings == nullptr) continue;
    if (common::Value* addr = member(*settings, "address"); addr && addr->isString()) {
      *addr = common::Value(maskQueryValues(addr->asString()));
    }
    maskPairs(member(*settings, "params"));
    maskPairs(member(*settings, "headers"));
  }
  std::string out;
  common::json::Writer w(out);
  w.value(doc.value);
  return out;
}

}  // namespace driver
