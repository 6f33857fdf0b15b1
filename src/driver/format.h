// Text forms used by the driver's log lines and connection set-up.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace driver {

// Message bytes in log lines are bounded: a long message shows its first bytes and its full length
// beside them, so that one frame cannot make a log line of many megabytes.
inline constexpr size_t kShownTextBytes = 64 << 10;         // of a message shown as its text
inline constexpr size_t kShownBytes = kShownTextBytes / 4;  // as numbers: at most 4 characters each

// Bytes as a list of decimal numbers: [104 105]; beyond kShownBytes: [104 105 ...] (16777216 bytes).
std::string FormatBytes(std::span<const uint8_t> b);
// A text message as it is; beyond kShownTextBytes cut at a character boundary: "abc... (16777216 bytes)".
std::string FormatMessageText(std::string_view s);
inline std::string FormatBytes(std::string_view s) {
  return FormatBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// map[k1:[a b] k2:[c]]
std::string FormatStringListMap(const std::map<std::string, std::vector<std::string>>& m);

// A record as its compact JSON text.
template <typename T>
std::string FormatRecord(const T& v) {
  std::string out;
  // A log line shows what could be written: a number JSON cannot hold ends the text there.
  (void)common::json::MarshalTo(out, v);
  return out;
}

// The text that stands for a secret in log lines.
inline constexpr std::string_view kMasked = "******";

// A URL query component: blank as "+", letters, digits and - _ . ~ kept, every other byte %XX.
std::string QueryEscape(std::string_view s);
// Content-Type for content-type; a key holding a byte not allowed in header names is kept as is.
std::string CanonicalHeaderKey(std::string_view key);

// Whether a text form shows the secret values (query parameters, header values) or the mask `kMasked` instead.
enum class Secrets { Shown, Masked };

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Headers in canonical form, keyed and sorted as a header map: map[Authorization:[******]] when
// masked (the values are secrets in log lines).
std::string FormatHeaders(const HeaderList& headers, Secrets secrets);

// The URL with the value of every query parameter replaced by the mask.
std::string MaskQueryValues(std::string_view url);
// The URL with its user information masked: ws://admin:******@host (ws://******@host without a
// password).
std::string MaskUserInfo(std::string_view url);
// Both: user information and query values.
std::string MaskAddress(std::string_view url);

// Refuses control characters in the URL (CR, LF, NUL and the others; parameter values are encoded,
// their keys are not) and in header names and values (a tab is allowed in values): they would put
// other lines into the handshake request.
common::Error CheckHandshakeText(std::string_view url, const HeaderList& headers);

// The instance configuration text with the values of every table's URL parameters and request
// headers, and the query values of every address, replaced by the mask. Text that is not JSON is not
// shown: the mask and its size stand for it.
std::string MaskConfigText(std::string_view text);

}  // namespace driver
