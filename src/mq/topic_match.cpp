#include "mq/internal/topic_match.h"

#include <re2/re2.h>

namespace mq {

namespace {

// The wildcards of a pattern, as both rules name them.
constexpr char kOneLevel = '+';
constexpr char kRest = '#';

std::string expressionOf(std::string_view pattern) {
  std::string expr = "^";
  expr.reserve(pattern.size() + 16);
  for (char c : pattern) {
    if (c == kOneLevel)
      expr += "[^/]+";
    else if (c == kRest)
      expr += ".*";
    else
      expr += c;
  }
  expr += "$";
  return expr;
}

bool isWildcard(std::string_view level, char which) { return level.size() == 1 && level[0] == which; }

}  // namespace

bool MatchTopicFilter(std::string_view filter, std::string_view topic) {
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f), te = topic.find('/', t);
    std::string_view fl = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (isWildcard(fl, kRest)) return true;
    std::string_view tl = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (!isWildcard(fl, kOneLevel) && fl != tl) return false;
    bool fEnd = fe == std::string_view::npos, tEnd = te == std::string_view::npos;
    if (fEnd && tEnd) return true;
    if (fEnd) return false;
    if (tEnd) return isWildcard(filter.substr(fe + 1), kRest);  // "a/#" also matches "a"
    f = fe + 1;
    t = te + 1;
  }
}

TopicMatcher::TopicMatcher(std::string_view pattern, TopicRules rules) : pattern_(pattern), rules_(rules) {
  if (rules_ != TopicRules::KafkaExpression) return;
  RE2::Options o;
  o.set_log_errors(false);
  re_ = std::make_unique<RE2>(expressionOf(pattern), o);
}
TopicMatcher::~TopicMatcher() = default;
TopicMatcher::TopicMatcher(TopicMatcher&&) noexcept = default;
TopicMatcher& TopicMatcher::operator=(TopicMatcher&&) noexcept = default;

bool TopicMatcher::Match(std::string_view topic) const {
  if (rules_ == TopicRules::MqttFilter) return MatchTopicFilter(pattern_, topic);
  return re_ && re_->ok() && RE2::FullMatch(re2::StringPiece(topic.data(), topic.size()), *re_);
}

bool mqttMatch(std::string_view pattern, std::string_view topic) {
  return TopicMatcher(pattern, TopicRules::KafkaExpression).Match(topic);
}

}  // namespace mq
