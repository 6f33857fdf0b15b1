// Warnings, recoveries and the driver's log messages for the platform.
#include <ctime>

#include <cmath>

#include "common/json.h"
#include "host/app.h"
#include "host/publish_util.h"

namespace host {

namespace {

// Turns warnings, recoveries and log messages into JSON and publishes them to the broker under
// topics that carry the table and device ids. The write methods check the ids, build the payload
// with one JSON writer, look at its error once at the end and return the publish result. The log
// methods share publishLog, which gives no result back. The time helpers normalise timestamps to
// whole seconds for these payloads.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool digitsAt(std::string_view s, size_t pos, size_t n) {
  // The length check lets FormatRFC3339 probe fixed positions in text of any length.
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::string formatTm(const std::tm& tm, long offsetSeconds) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so hours and minutes come from the absolute value: -12600
    // gives 3 and 210 % 60 = 30, hence "-03:30".
    long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

std::tm localNow(std::time_t* t = nullptr) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  if (t) *t = now;
  return tm;
}

// The log message payload: {"message":...,"time":"..."}; empty when it cannot be written.
std::string logPayload(const common::Value& msg) {
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  w.Key("message");
  w.WriteValue(msg);
  w.Key("time");
  w.WriteString(LocalTimeText());
  w.EndObject();
  if (w.Err()) out.clear();
  return out;
}

void writeTags(common::json::Writer& w, const std::vector<contract::WarnTag>& tags) {
  if (tags.empty())
    w.WriteNull();
  else
    common::json::Write(w, tags);
}

}  // namespace

std::string FormatSixPlaces(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", d);
}

std::string LocalTimeText() {
  std::tm tm = localNow();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatRFC3339(const std::optional<contract::Timestamp>& ts) {
  if (!ts) {
    std::tm tm = localNow();
    return formatTm(tm, tm.tm_gmtoff);
  }
  // The check below fixes the place of each digit and separator and demands more than 19
  // characters, so s[19] can be read afterwards.
  std::string_view s = *ts;
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  if (!(digitsAt(s, 0, 4) && s.size() > 19 && s[4] == '-' && digitsAt(s, 5, 2) && s[7] == '-' && digitsAt(s, 8, 2) &&
        (s[10] == 'T' || s[10] == 't') && digitsAt(s, 11, 2) && s[13] == ':' && digitsAt(s, 14, 2) && s[16] == ':' &&
        digitsAt(s, 17, 2)))
    return *ts;
  size_t i = 19;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot with no digit after it is not a valid fraction, so the text is returned as it came.
    if (i == start) return *ts;
  }
  // Whatever follows the fraction must be a zone. For "2024-05-01t08:00:00.25+08:00", i is 22, the
  // zone is "+08:00" and the result is "2024-05-01T08:00:00+08:00".
  std::string_view zone = s.substr(i);
  std::string out(s.substr(0, 19));
  out[10] = 'T';
  if (zone == "Z" || zone == "z" || zone == "+00:00" || zone == "-00:00") {
    out += 'Z';
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digitsAt(zone, 1, 2) && zone[3] == ':' &&
             digitsAt(zone, 4, 2)) {
    out.append(zone);
  } else {
    return *ts;
  }
  return out;
}

Error App::WriteWarning(const Context& ctx, const contract::Warn& warn) {
  common::Result<std::string> table = ResolveTable(startCache_, warn.TableId, warn.TableDataId);
  if (table.err) return table.err;
  if (warn.TableDataId.empty()) return Error::New("设备id为空");
  if (table.value.empty()) return Error::New("表id为空");

  std::string payload;
  common::json::Writer w(payload);
  w.BeginObject();
  w.Key("id");
  w.WriteString(warn.ID);
  w.Key("table");
  w.BeginObject();
  w.Key("id");
  w.WriteString(table.value);
  w.EndObject();
  w.Key("tableData");
  w.BeginObject();
  w.Key("table");
  w.WriteString("");
  w.Key("id");
  w.WriteString(warn.TableDataId);
  w.Key("data");
  w.WriteNull();
  w.EndObject();
  w.Key("level");
  w.WriteString(warn.Level);
  w.Key("ruleid");
  w.WriteString(warn.Ruleid);
  w.Key("fields");
  writeTags(w, warn.Fields);
  w.Key("type");
  if (warn.WarningType.empty())
    w.WriteNull();
  else
    common::json::Write(w, warn.WarningType);
  w.Key("processed");
  w.WriteString(warn.Processed);
  w.Key("time");
  w.WriteString(FormatRFC3339(warn.Time));
  w.Key("alert");
  w.WriteBool(warn.Alert);
  w.Key("status");
  w.WriteString(warn.Status);
  w.Key("handle");
  w.WriteBool(warn.Handle);
  w.Key("desc");
  w.WriteString(warn.Desc);
  w.EndObject();
  if (w.Err()) return w.Err();

  Context pctx = ctx.WithoutCancel().WithTimeout(cfg_.MQ.Timeout);
  return mq_->Publish(pctx, mq::Topic{"warningStorage", cfg_.Project, table.value, warn.TableDataId}, bytesOf(payload));
}

Error App::WriteWarningRecovery(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                                const contract::WarnRecovery& recovery) {
  if (tableId.empty()) return Error::New("表id为空");
  if (deviceId.empty()) return Error::New("设备id为空");
  if (recovery.ID.empty()) return Error::New("报警id为空");

  std::string payload;
  common::json::Writer w(payload);
  w.BeginObject();
  w.Key("id");
  common::json::Write(w, recovery.ID);
  w.Key("data");
  w.BeginObject();
  w.Key("recoveryTime");
  w.WriteString(FormatRFC3339(recovery.Data.Time));
  w.Key("recoveryFields");
  writeTags(w, recovery.Data.Fields);
  w.EndObject();
  w.EndObject();
  if (w.Err()) return w.Err();

  Context pctx = ctx.WithoutCancel().WithTimeout(cfg_.MQ.Timeout);
  return mq_->Publish(pctx, mq::Topic{"warningUpdate", cfg_.Project, tableId, deviceId}, bytesOf(payload));
}

namespace {
void publishLog(mq::MQ* q, mq::Topic topic, const common::Value& msg) {
  // Without a broker connection, log messages are dropped. A failed publish is ignored too, so
  // logging never disturbs the caller.
  if (!q) return;
  std::string payload = logPayload(msg);
  if (payload.empty()) return;
  (void)q->Publish(Context(), topic, bytesOf(payload));
}
}  // namespace

void App::LogDebug(const std::string& tableId, const std::string& deviceId, const common::Value& msg) {
  // The level is a segment of the topic, so subscribers can select by it; the payload itself does
  // not carry it.
  publishLog(mq_.get(), {"logs", cfg_.Project, "debug", tableId, deviceId}, msg);
}
void App::LogInfo(const std::string& tableId, const std::string& deviceId, const common::Value& msg) {
  publishLog(mq_.get(), {"logs", cfg_.Project, "info", tableId, deviceId}, msg);
}
void App::LogWarn(const std::string& tableId, const std::string& deviceId, const common::Value& msg) {
  publishLog(mq_.get(), {"logs", cfg_.Project, "warn", tableId, deviceId}, msg);
}
void App::LogError(const std::string& tableId, const std::string& deviceId, const common::Value& msg) {
  publishLog(mq_.get(), {"logs", cfg_.Project, "error", tableId, deviceId}, msg);
}
// Places the given topic directly under "logs", without the project, level, table or device
// segments of the methods above.
void App::Log(const std::string& topic, const common::Value& msg) { publishLog(mq_.get(), {"logs", topic}, msg); }

}  // namespace host
