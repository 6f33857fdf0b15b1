#include "metrics/tap.h"

#include <time.h>

#include "common/json.h"

namespace metrics {

namespace {

int64_t nowMs(clockid_t clock) {
  timespec ts;
  ::clock_gettime(clock, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

TableMetrics::TableMetrics(std::string id) : table(std::move(id)), tap(std::make_unique<TapRing>(table)) {}
TableMetrics::~TableMetrics() = default;

void TapRing::Add(std::string_view kind, std::string_view members) {
  const int64_t ms = nowMs(CLOCK_REALTIME);
  std::lock_guard lk(mu_);
  std::string ev;
  ev.reserve(64 + table_.size() + members.size());
  ev += "{\"seq\":";
  ev += std::to_string(next_);
  ev += ",\"time\":";
  ev += std::to_string(ms);
  ev += ",\"table\":";
  common::json::AppendString(ev, table_, {.escapeHtml = false});
  ev += ",\"kind\":";
  common::json::AppendString(ev, kind, {.escapeHtml = false});
  if (!members.empty()) {
    ev += ',';
    ev += members;
  }
  ev += '}';
  bytes_ += ev.size();
  ring_.push_back(std::move(ev));
  ++next_;
  while (ring_.size() > kCapacity || (bytes_ > kMaxBytes && ring_.size() > 1)) {
    bytes_ -= ring_.front().size();
    ring_.pop_front();
  }
}

bool TapRing::Admit(uint64_t* passed) {
  const int64_t second = nowMs(CLOCK_MONOTONIC_COARSE) / 1000;
  std::lock_guard lk(mu_);
  if (second != second_) {
    second_ = second;
    admitted_ = 0;
  }
  if (rate_ > 0 && admitted_ >= rate_) {
    ++passed_;
    return false;
  }
  ++admitted_;
  if (passed) *passed = passed_;
  passed_ = 0;
  return true;
}

void TapRing::Read(uint64_t& next, std::vector<std::string>& out, size_t max, uint64_t& missed) const {
  std::lock_guard lk(mu_);
  const uint64_t begin = next_ - ring_.size();
  if (next < begin) {
    missed += begin - next;
    next = begin;
  }
  if (next > next_) next = next_;
  for (; next < next_ && max > 0; ++next, --max) out.push_back(ring_[next - begin]);
}

void TapRing::SetFrameRate(int perSecond) {
  std::lock_guard lk(mu_);
  rate_ = perSecond;
}

uint64_t TapRing::End() const {
  std::lock_guard lk(mu_);
  return next_;
}

void TapRing::SetLastError(std::string message) {
  std::lock_guard lk(mu_);
  lastError_ = std::move(message);
}

std::string TapRing::LastError() const {
  std::lock_guard lk(mu_);
  return lastError_;
}

uint64_t TapRing::Begin() const {
  std::lock_guard lk(mu_);
  return next_ - ring_.size();
}

std::string TapFrameMembers(int messageType, std::span<const uint8_t> data, uint64_t passed) {
  static const char* d = "0123456789abcdef";
  const bool truncated = data.size() > TapRing::kMaxFrameBytes;
  std::span<const uint8_t> shown = truncated ? data.first(TapRing::kMaxFrameBytes) : data;
  std::string m;
  m.reserve(48 + shown.size() * 3);
  m += "\"type\":";
  m += std::to_string(messageType);
  m += ",\"size\":";
  m += std::to_string(data.size());
  m += ",\"hex\":\"";
  for (uint8_t c : shown) {
    m += d[c >> 4];
    m += d[c & 15];
  }
  m += "\",\"text\":";
  common::json::AppendString(m, std::string_view(reinterpret_cast<const char*>(shown.data()), shown.size()),
                             {.escapeHtml = false});
  if (truncated) m += ",\"truncated\":true";
  if (passed) m += ",\"passed\":" + std::to_string(passed);
  return m;
}

void TapFrame::begin(TableMetrics& t, int messageType, std::span<const uint8_t> data) {
  uint64_t passed = 0;
  if (!t.tap->Admit(&passed)) return;
  t.tap->Add("frame", TapFrameMembers(messageType, data, passed));
  tapCurrent = &t;
  on_ = true;
}

void TapPublished(TableMetrics& t, std::span<const std::string> topic, std::string_view payload,
                  const std::string& error) {
  std::string m = "\"topic\":[";
  for (size_t i = 0; i < topic.size(); ++i) {
    if (i) m += ',';
    common::json::AppendString(m, topic[i], {.escapeHtml = false});
  }
  m += ']';
  if (!error.empty()) {
    m += ",\"error\":";
    common::json::AppendString(m, error, {.escapeHtml = false});
  }
  // The payload is the point writer's own JSON; anything else goes as text. It comes last, so a
  // reader can take its text as it is.
  m += ",\"payload\":";
  if (common::json::Parse(payload).err)
    common::json::AppendString(m, payload, {.escapeHtml = false});
  else
    m += payload;
  t.tap->Add("publish", m);
}

}  // namespace metrics

namespace metrics {

namespace {
std::mutex recentMu;
std::vector<std::string>& recent() {
  static auto* v = new std::vector<std::string>();  // read by the listener until _exit
  return *v;
}
size_t recentNext = 0;
}  // namespace

std::vector<std::string> RecentLogLines() {
  std::lock_guard lk(recentMu);
  const auto& r = recent();
  std::vector<std::string> out;
  out.reserve(r.size());
  for (size_t i = 0; i < r.size(); ++i) out.push_back(r[(recentNext + i) % r.size()]);
  return out;
}

void ObserveLogRecord(logger::Level level, std::string_view record, std::string_view table) {
  {
    std::lock_guard lk(recentMu);
    auto& r = recent();
    if (r.size() < kRecentLines) {
      r.emplace_back(record);
    } else {
      r[recentNext] = std::string(record);
      recentNext = (recentNext + 1) % kRecentLines;
    }
  }
  if (table.empty()) return;
  std::shared_ptr<TableMetrics> t = Global().Find(std::string(table));
  if (!t) return;
  if (level == logger::Level::Error) t->tap->SetLastError(std::string(record));
  if (t->tapListeners.load(std::memory_order_relaxed) == 0) return;
  std::string m = "\"level\":";
  common::json::AppendString(m, logger::LevelText(level), {.escapeHtml = false});
  m += ",\"record\":";
  m += record;
  t->tap->Add("log", m);
}

}  // namespace metrics
