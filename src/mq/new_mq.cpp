#include <algorithm>
#include <cctype>
#include <random>

#include "common/ascii.h"
#include "mq/mq.h"

namespace mq {

NewResult NewMQ(const Config& cfg) { return NewMQ(cfg, Reliable{}); }

NewResult NewMQ(const Config& cfg, const Reliable& reliable) {
  std::string t = common::AsciiUpper(cfg.Type);
  if (t == "MQTT") return NewMQTTClient(cfg.MQTT, MQTTTimings{}, reliable);
  if (t == "RABBIT") return NewRabbitClient(cfg.Rabbit, reliable);
  if (t == "KAFKA") return NewKafkaClient(cfg.Kafka, reliable);
  return {nullptr, nullptr, Error::New("未知mq类型")};
}

Error MQ::SendAcked(const Topic&, std::span<const uint8_t>, uint64_t) {
  return Error::New("acknowledged delivery needs a backend made for the buffer");
}

Error MQ::CheckMessage(const Topic&, size_t) { return {}; }

std::chrono::milliseconds RetryPause(int attempt, std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                     bool jitter) {
  auto pause = first;
  for (int i = 0; i < attempt && pause < longest; ++i) pause *= 2;
  pause = std::min(pause, longest);
  if (jitter && pause.count() >= 4) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    pause -= std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, pause.count() / 4)(rng));
  }
  return pause;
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
