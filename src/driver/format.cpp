#include "driver/format.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/value.h"

namespace driver {

std::string FormatBytes(std::span<const uint8_t> b) {
  const size_t shown = std::min(b.size(), kShownBytes);
  std::string s;
  s.reserve(2 + shown * 4 + 32);
  s += '[';
  char buf[4];
  for (size_t i = 0; i < shown; ++i) {
    if (i) s += ' ';
    unsigned v = b[i];
    int n = 0;
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + (v / 10) % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
    s.append(buf, static_cast<size_t>(n));
  }
  if (shown < b.size()) return s + fmt::format(" ...] ({} bytes)", b.size());
  s += ']';
  return s;
}

std::string FormatMessageText(std::string_view s) {
  if (s.size() <= kShownTextBytes) return std::string(s);
  size_t cut = kShownTextBytes;
  // Not inside a UTF-8 sequence: back up over continuation bytes (at most three).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
  return fmt::format("{}... ({} bytes)", s.substr(0, cut), s.size());
}

// {"a": ["x", "y"], "b": ["z"]} becomes "map[a:[x y] b:[z]]"; the ordered map makes the output
// stable.
std::string FormatStringListMap(const std::map<std::string, std::vector<std::string>>& m) {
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
      // Works byte by byte: '/' (0x2F) gives "%2F", and a multi-byte UTF-8 character gives one
      // escape per byte.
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
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

// Raises the first letter and each letter after '-', and lowers the rest: "x-api-KEY" becomes
// "X-Api-Key". A key with a byte outside the token set, such as a space, comes back unchanged.
std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!tokenByte(c)) return std::string(key);
  }
  std::string s(key);
  bool upper = true;
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return s;
}

std::string FormatHeaders(const HeaderList& headers, Secrets secrets) {
  const bool mask = secrets == Secrets::Masked;
  std::map<std::string, std::vector<std::string>> m;
  // Names that differ only in case share one entry, with their values in list order; masking
  // replaces each value, so their number still shows.
  for (const auto& [k, v] : headers) m[CanonicalHeaderKey(k)].push_back(mask ? std::string(kMasked) : v);
  return FormatStringListMap(m);
}

std::string MaskQueryValues(std::string_view url) {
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
      // A bare item may be a token itself (ws://h/p?SECRET).
      if (!pair.empty()) out += kMasked;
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
// Where the user information of an address ends (just after its last "@"), or 0 without one.
// Everything between "://" and the last "@" counts, whether or not the address parses: a password
// holding an unescaped "#", "?" or "/" must not show its tail.
size_t userInfoEnd(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.rfind('@');
  return at == std::string_view::npos || at < start ? 0 : at + 1;
}
}  // namespace

std::string MaskUserInfo(std::string_view url) {
  const size_t end = userInfoEnd(url);
  if (end == 0) return std::string(url);
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string_view user = url.substr(start, end - 1 - start);
  size_t colon = user.find(':');
  std::string out(url.substr(0, start));
  // The user name is shown when it plainly is one (no part of a path, query or fragment in it).
  if (colon != std::string_view::npos && user.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    out += user.substr(0, colon + 1);
  }
  out += kMasked;
  out += url.substr(end - 1);
  return out;
}

std::string MaskAddress(std::string_view url) {
  // The query is looked for after the user information, which may hold a "?" of its own.
  const size_t end = userInfoEnd(url);
  return MaskUserInfo(url.substr(0, end)) + MaskQueryValues(url.substr(end));
}

namespace {

// Every member whose key matches `key` without regard to letter case: the configuration reader takes
// such keys too (the last one read wins), so each of them is masked.
template <typename Fn>
void eachMember(common::Value& obj, std::string_view key, Fn&& fn) {
  if (!obj.IsMap()) return;
  for (auto& [k, v] : obj.AsMap()) {
    if (common::json::detail::EqualFold(k, key)) fn(v);
  }
}

// Every value under `headers` or `params`, whatever its shape (a list of {key, value} objects as
// the reader takes them, an object of names and values, a list of lists, a text): only the names
// of a list's {key, value} items stay.
void maskUnder(common::Value& v, bool listItem = false) {
  if (v.IsNull()) return;
  if (v.IsList()) {
    for (common::Value& item : v.AsList()) maskUnder(item, true);
  } else if (v.IsMap()) {
    for (auto& [k, member] : v.AsMap()) {
      if (listItem && member.IsString() && common::json::detail::EqualFold(k, "key")) continue;
      maskUnder(member);
    }
  } else {
    v = common::Value(std::string(kMasked));
  }
}

// Every text under `address`, whatever its shape, masked as an address.
void maskAddresses(common::Value& v) {
  if (v.IsString()) {
    v = common::Value(MaskAddress(v.AsString()));
  } else if (v.IsList()) {
    for (common::Value& item : v.AsList()) maskAddresses(item);
  } else if (v.IsMap()) {
    for (auto& [k, member] : v.AsMap()) maskAddresses(member);
  }
}

}  // namespace

std::string MaskConfigText(std::string_view text) {
  common::Result<common::Value> doc = common::json::Parse(text);
  // Text that cannot be read has no structure to mask by, and may carry tokens all the same.
  if (doc.err) return fmt::format("{} (not JSON, {} bytes)", kMasked, text.size());
  eachMember(doc.value, "tables", [](common::Value& tables) {
    if (!tables.IsList()) return;
    for (common::Value& t : tables.AsList()) {
      eachMember(t, "device", [](common::Value& cfg) {
        eachMember(cfg, "settings", [](common::Value& settings) {
          eachMember(settings, "address", [](common::Value& addr) { maskAddresses(addr); });
          eachMember(settings, "params", [](common::Value& p) { maskUnder(p); });
          eachMember(settings, "headers", [](common::Value& h) { maskUnder(h); });
        });
      });
    }
  });
  std::string out;
  common::json::Writer w(out);
  w.WriteValue(doc.value);
  return out;
}

namespace {

// The name as a quoted text with control characters escaped: "X-Key\r\n".
std::string quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Byte 0x01 becomes "\x01"; bytes from 0x80 up pass unchanged, so UTF-8 names stay
        // readable.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

struct ControlOptions {
  bool tabAllowed = false;
};
bool hasControl(std::string_view s, ControlOptions opts = {}) {
  // With a signed char, UTF-8 bytes above 0x7f would be negative and count as control characters.
  for (unsigned char c : s) {
    if ((c < 0x20 && !(opts.tabAllowed && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Returns the first problem found, or an empty error when the text may be sent. A CR or LF would
// end a line of the handshake request early, and the rest would be read as further lines.
common::Error CheckHandshakeText(std::string_view url, const HeaderList& headers) {
  if (hasControl(url)) return common::Error::New("websocket: invalid control character in URL");
  for (const auto& [k, v] : headers) {
    if (hasControl(k)) return common::Errorf("websocket: invalid header name {}", quoted(k));
    // Field values may hold tabs (RFC 9110); the value itself is not shown, it may be a secret.
    if (hasControl(v, {.tabAllowed = true})) return common::Errorf("websocket: invalid header value for {}", quoted(k));
  }
  return {};
}

}  // namespace driver
