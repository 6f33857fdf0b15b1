// Matching a received message's topic against a subscription's pattern. The MQTT and Kafka backends
// give a pattern different rules (TopicRules); the wildcards "+" and "#" are read by the same code.
// Internal header: RE2 stays out of it.
#pragma once
#ifndef WSDRIVER_MQ_INTERNAL
#error "mq/internal/ headers belong to the mq library and its tests"
#endif

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace mq {

enum class TopicRules {
  // An MQTT topic filter, level by level (levels split at "/"): "+" is one whole level, the empty
  // one included; "#" as the last level is the rest, and also matches the parent ("a/#" matches
  // "a"); any other level must be equal. The subscribe checks that the filter is well formed.
  MqttFilter,
  // The Kafka consumer's pattern over "topic/key", a regular expression: each "+" stands for
  // "[^/]+" (one or more characters other than "/"), each "#" for ".*", wherever they are; the other
  // characters keep their regular-expression meaning (a dot matches any character); the whole topic
  // must match. A pattern that is not a valid expression matches nothing.
  KafkaExpression,
};

// A pattern read once and matched many times.
class TopicMatcher {
 public:
  TopicMatcher(std::string_view pattern, TopicRules rules);
  ~TopicMatcher();
  TopicMatcher(TopicMatcher&&) noexcept;
  TopicMatcher& operator=(TopicMatcher&&) noexcept;

  bool Match(std::string_view topic) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  std::string pattern_;
  TopicRules rules_;
  std::unique_ptr<re2::RE2> re_;  // KafkaExpression only
};

// One-off forms: without a regular expression to build, the MQTT one costs no allocation.
bool MatchTopicFilter(std::string_view filter, std::string_view topic);
bool mqttMatch(std::string_view pattern, std::string_view topic);  // KafkaExpression rules

}  // namespace mq
