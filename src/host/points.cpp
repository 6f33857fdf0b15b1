// Point writing: every raw value through the tag rules, then one WritePoint payload to the broker.
#include <algorithm>
#include <array>
#include <span>
#include <chrono>
#include <cmath>

#include "common/json.h"
#include "host/app.h"
#include "host/convert.h"
#include "host/numberx.h"
#include "host/publish_util.h"
#include "logger/logger.h"
#include "metrics/tap.h"

namespace host {

std::optional<double> ValueCache::Load(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Store(const std::string& key, double v) {
  std::unique_lock lk(mu_);
  m_.insert_or_assign(key, v);
}

namespace {

// One member of the payload's `fields`: a number or a text, under its own key.
struct FieldValue {
  std::string key;
  bool isText = false;
  double num = 0;
  std::string text;
};

// Whether `s` is empty or holds only white space (ASCII and the Unicode space characters).
bool isBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    if (c < 0x80 || i + 1 >= s.size()) return false;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) {
      i += 2;
      continue;
    }
    if (i + 2 >= s.size()) return false;
    auto c2 = static_cast<unsigned char>(s[i + 2]);
    uint32_t cp = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
    if ((c & 0xF0) == 0xE0 && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                               cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Payload buffers up to this size are reused by the next batch of the thread.
constexpr size_t kKeptPayload = 64 * 1024;

}  // namespace

// Resolves the table of a device from the start configuration when the caller gave none.
common::Result<std::string> ResolveTable(const contract::StartConfigCache& cache, const std::string& tableId,
                                         const std::string& deviceId) {
  common::Result<std::string> r;
  if (!tableId.empty()) {
    r.value = tableId;
    return r;
  }
  auto snap = cache.Snapshot();
  auto it = snap->cacheConfig.find(deviceId);
  if (it == snap->cacheConfig.end()) {
    r.err = Error::New("传入表id为空且未在配置中找到");
    return r;
  }
  auto n = snap->cacheConfigNum.find(deviceId);
  if (n != snap->cacheConfigNum.end() && n->second.size() >= 2) {
    r.err = Error::New("传入表id为空且在配置中找到多个表id");
    return r;
  }
  r.value = it->second;
  return r;
}

Error App::WritePoints(const Context& ctx, const contract::Point& point) {
  PreparedPoint out;
  if (Error e = preparePoint(ctx, point, out)) return e;
  // The publish gets its own deadline, whatever the caller's context says.
  Context pctx = Context().WithTimeout(cfg_.MQ.Timeout);
  Error e =
      mq_->Publish(pctx, out.topic,
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.payload.data()), out.payload.size()));
  if (metrics::TableMetrics* t = metrics::TapCurrent()) [[unlikely]]
    metrics::TapPublished(*t, out.topic, out.payload, e ? e.Text() : std::string());
  return e;
}

void App::WritePointsBatch(const Context& ctx, std::span<const contract::Point> points, std::span<Error> errs) {
  thread_local std::vector<PreparedPoint> prepared;
  thread_local std::vector<mq::MQ::Message> msgs;
  thread_local std::vector<size_t> which;  // the point of each message
  thread_local std::vector<Error> sent;
  if (prepared.size() < points.size()) prepared.resize(points.size());
  msgs.clear();
  which.clear();
  for (size_t i = 0; i < points.size(); ++i) {
    errs[i] = preparePoint(ctx, points[i], prepared[i]);
    if (errs[i]) continue;
    const std::string& payload = prepared[i].payload;
    msgs.push_back({&prepared[i].topic,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())});
    which.push_back(i);
  }
  if (msgs.empty()) return;
  sent.assign(msgs.size(), Error());
  Context pctx = Context().WithTimeout(cfg_.MQ.Timeout);
  mq_->PublishBatch(pctx, msgs, sent);
  if (metrics::TableMetrics* t = metrics::TapCurrent()) [[unlikely]]
    for (size_t k = 0; k < msgs.size(); ++k)
      metrics::TapPublished(*t, *msgs[k].topic, prepared[which[k]].payload, sent[k] ? sent[k].Text() : std::string());
  for (size_t k = 0; k < msgs.size(); ++k) errs[which[k]] = std::move(sent[k]);
  // The buffers are kept for the next message, unless one was large.
  for (size_t i = 0; i < points.size(); ++i)
    if (prepared[i].payload.capacity() > kKeptPayload) prepared[i].payload = std::string();
}

namespace {

// The log context of a point's lines (table, group), built only when a line is written.
class PointLog {
 public:
  PointLog(const Context& ctx, const std::string& tableId, const config::Config& cfg)
      : ctx_(ctx), tableId_(tableId), cfg_(cfg) {}
  const Context& context() {
    if (!ctxStore_) {
      ctxStore_ = logger::NewTableContext(ctx_, tableId_);
      if (std::string group = cfg_.GroupID(); !group.empty())
        ctxStore_ = logger::NewGroupContext(*ctxStore_, std::move(group));
    }
    return *ctxStore_;
  }
  logger::Logger get() { return logger::WithContext(context()); }

 private:
  const Context& ctx_;
  const std::string& tableId_;
  const config::Config& cfg_;
  std::optional<Context> ctxStore_;
};

// Runs each raw value of the point through its tag's rules into `fields` (cleared first). A value
// that cannot be used is logged and left out.
void convertFields(PointLog& log, ValueCache& cache, const std::string& tableId, const contract::Point& point,
                   std::vector<FieldValue>& fields) {
  const std::string& deviceId = point.ID;
  fields.clear();
  auto put = [&fields](const std::string& key, std::string_view suffix = {}) -> FieldValue& {
    FieldValue& o = fields.emplace_back();
    if (suffix.empty()) {
      o.key = key;
    } else {
      o.key.reserve(key.size() + suffix.size());
      o.key.append(key).append(suffix);
    }
    return o;
  };
  auto putNum = [&put](const std::string& key, double v, std::string_view suffix = {}) { put(key, suffix).num = v; };
  auto putText = [&put](const std::string& key, std::string text, std::string_view suffix = {}) {
    FieldValue& o = put(key, suffix);
    o.isText = true;
    o.text = std::move(text);
  };
  std::string cacheKey;

  for (const contract::Field& f : point.Fields) {
    const common::Value& raw = f.Value;
    const std::string& tagId = f.Tag.ID;
    if (raw.IsNull()) {
      log.get().Warnf("存数据点: 表={},设备={}. 设备数据点值为空", tableId, deviceId);
      continue;
    }
    if (isBlank(tagId)) {
      log.get().Errorf("存数据点: 表={},设备={}. 设备数据点标识为空", tableId, deviceId);
      continue;
    }
    Decimal d;
    if (raw.IsSigned()) {
      d = Decimal::FromInt64(raw.AsInt64());
    } else if (raw.IsInteger()) {
      d = Decimal::FromUint64(raw.AsUint64());
    } else if (raw.IsFloat()) {
      double x = raw.AsDouble();
      if (!std::isfinite(x)) {
        log.get().Errorf("存数据点: 表={},设备={},数据点={},值={}. 设备数据点值不合法", tableId, deviceId, tagId,
                         FormatSixPlaces(x));
        continue;
      }
      d = *(raw.GetKind() == common::Value::Kind::Float32 ? Decimal::FromFloat(static_cast<float>(x))
                                                          : Decimal::FromDouble(x));
    } else if (raw.IsBytes()) {
      const common::Bytes& b = raw.AsBytes();
      FieldValue& o = put(tagId);
      o.isText = true;
      o.text.reserve(5 + b.size() * 2);
      o.text = "hex__";
      for (uint8_t c : b) {
        o.text += kHex[c >> 4];
        o.text += kHex[c & 0xF];
      }
      continue;
    } else {
      common::Result<common::Value> v = numberx::GetValueByType("", raw);
      if (v.err) {
        logger::WithContext(logger::NewErrorContext(log.context(), v.err))
            .Errorf("存数据点: 表={},设备={},数据点={}. 设备数据点转类型失败", tableId, deviceId, tagId);
        continue;
      }
      if (v.value.IsString())
        putText(tagId, v.value.AsString());
      else
        putNum(tagId, v.value.AsDouble());
      continue;
    }

    Decimal processed = convert::Value(f.Tag, d);
    // Only range rules look at the previous value or save one.
    std::optional<Decimal> prev;
    if (f.Tag.Range) {
      cacheKey.clear();
      cacheKey.append(tableId).append("__").append(deviceId).append("__").append(tagId);
      // A saved NaN or infinity (a result beyond the range of a double) is no previous value.
      if (std::optional<double> saved = cache.Load(cacheKey)) prev = Decimal::FromDouble(*saved);
    }
    convert::RangeResult r = convert::Range(f.Tag.Range ? &*f.Tag.Range : nullptr, prev, processed);
    // Results are doubles already, so the conversion to the output number cannot fail.
    if (r.value) {
      putNum(tagId, *r.value);
      if (r.save && f.Tag.Range) cache.Store(cacheKey, *r.value);
    }
    if (r.raw) putNum(tagId, *r.raw, "__invalid");
    if (!r.invalidType.empty()) putText(tagId, std::move(r.invalidType), "__invalid__type");
  }
}

// Writes the point's payload from its converted values: `fields` sorted by key, of equal keys the
// later one. `time` is the point's time, or now when it has none.
Error writePayload(const contract::Point& point, const std::vector<FieldValue>& fields, std::string& payload) {
  int64_t time = point.UnixTime;
  if (time == 0) {
    time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  }
  std::array<uint32_t, 64> small;
  std::vector<uint32_t> large;
  std::span<uint32_t> order = small;
  if (fields.size() > small.size()) {
    large.resize(fields.size());
    order = large;
  } else {
    order = order.first(fields.size());
  }
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&fields](uint32_t a, uint32_t b) {
    int c = fields[a].key.compare(fields[b].key);
    return c < 0 || (c == 0 && a < b);
  });
  payload.clear();
  payload.reserve(96 + fields.size() * 32);
  common::json::Writer w(payload);
  w.BeginObject();
  w.Key("id");
  w.WriteString(point.ID);
  w.Key("cid");
  w.WriteString(point.CID);
  w.Key("source");
  w.WriteString("device");
  w.Key("fields");
  w.BeginObject();
  for (size_t i = 0; i < order.size(); ++i) {
    const FieldValue& o = fields[order[i]];
    if (i + 1 < order.size() && fields[order[i + 1]].key == o.key) continue;
    w.Key(o.key);
    if (o.isText)
      w.WriteString(o.text);
    else
      w.WriteNumber(o.num);
  }
  w.EndObject();
  w.Key("time");
  w.WriteInt(time);
  w.Key("fieldTypes");
  common::json::Write(w, point.FieldTypes);
  w.EndObject();
  return w.Err();
}

}  // namespace

Error App::preparePoint(const Context& ctx, const contract::Point& point, PreparedPoint& prepared) {
  common::Result<std::string> table = ResolveTable(startCache_, point.Table, point.ID);
  if (table.err) return table.err;
  if (point.ID.empty()) return Error::New("设备id为空");
  if (point.Fields.empty()) return Error::New("采集数据有空值");
  const std::string& tableId = table.value;
  PointLog log(ctx, tableId, cfg_);

  // The converted values of the thread's last point; their memory is reused.
  thread_local std::vector<FieldValue> fields;
  convertFields(log, cacheValue_, tableId, point, fields);
  if (fields.empty()) return Error::New("数据点为空值");
  if (Error e = writePayload(point, fields, prepared.payload)) return e;

  if (logger::IsLevelEnabled(logger::kDebugLevel)) {
    log.get().Debugf("存数据点: 表={},设备={},数据={}. 保存数据成功", tableId, point.ID, prepared.payload);
  }
  mq::Topic& topic = prepared.topic;
  topic.resize(4);
  topic[0] = "data";
  topic[1] = cfg_.Project;
  topic[2] = tableId;
  topic[3] = point.ID;
  return {};
}

}  // namespace host
