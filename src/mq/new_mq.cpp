/*
 * Picks the backend constructor by configured type, ignoring case, and cuts routing keys into
 * parts for handlers.
 */
#include <algorithm>
#include <cctype>

#include "mq/mq.h"

namespace mq {

NewResult NewMQ(const Config& cfg) {
  std::string t = cfg.Type;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
  if (t == "MQTT") return NewMQTTClient(cfg.MQTT);
  if (t == "RABBIT") return NewRabbitClient(cfg.Rabbit);
  if (t == "KAFKA") return NewKafkaClient(cfg.Kafka);
  return {nullptr, nullptr, Error::New("未知mq类型")};
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  size_t pos = 0;
  // Stops one part short so the remainder stays whole: "a.b.c" with n = 2 gives "a", "b.c".
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t i = s.find(sep, pos);
    // An empty separator matches without advancing pos, so a negative n would loop forever.
    if (i == std::string_view::npos || sep.empty()) break;
    out.emplace_back(s.substr(pos, i - pos));
    pos = i + sep.size();
  }
  out.emplace_back(s.substr(pos));
  return out;
}

}  // namespace mq
