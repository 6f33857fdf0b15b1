// Point writing, warnings, recoveries and log messages: payload bytes, topics, refusals, log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <regex>

#include "common/json.h"
#include "host/app.h"
#include "logger/logger.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using common::Value;

struct Published {
  mq::Topic topic;
  std::string payload;
  std::optional<common::Context::TimePoint> deadline;
};

// A queue that records what is published and answers with a preset error.
class FakeMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Error Consume(const common::Context&, const mq::Topic&, int, mq::Handler) override { return {}; }
  common::Error UnSubscription(const common::Context&, const mq::Topic&) override { return {}; }
  // Records the message before answering, so sent grows even when fail is set: an entry shows that
  // a publish was tried, not that it succeeded. Topic and payload are copied because the span is
  // just a view.
  common::Error Publish(const common::Context& ctx, const mq::Topic& topic, std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    sent.push_back({topic, std::string(p.begin(), p.end()), ctx.Deadline()});
    return fail;
  }
  std::mutex mu;
  std::vector<Published> sent;
  // Default-constructed it means success. Once set it is returned by every later Publish until a
  // test changes it.
  common::Error fail;
};

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Project = "p1";
    cfg_.MQ.Timeout = 60s;
    app_ = std::make_unique<host::App>(cfg_, q_, nullptr);
  }

  // Copies the current state, adds the device and puts the whole state back, so devices listed
  // earlier remain. For {"t1", "t2"} cacheConfig gets the last table, t2, and cacheConfigNum the
  // set of both. The list must not be empty, since back() on an empty vector is undefined.
  void listDevice(const std::string& device, std::vector<std::string> tables) {
    contract::StartConfigCache::State s = *app_->StartCacheForTest().Snapshot();
    s.cacheConfig[device] = tables.back();
    s.cacheConfigNum[device] = std::set<std::string>(tables.begin(), tables.end());
    app_->StartCacheForTest().Replace(std::move(s));
  }

  static contract::Field field(const std::string& tag, Value v) {
    contract::Field f;
    f.Tag.ID = tag;
    f.Value = std::move(v);
    return f;
  }
  static contract::Point point(std::vector<contract::Field> fields, std::string table = "t1") {
    contract::Point p;
    p.Table = std::move(table);
    p.ID = "d1";
    p.UnixTime = 1700000000000;
    // An empty map is written as {}, a missing one as null, so the expected payloads depend on
    // this line.
    p.FieldTypes = std::map<std::string, std::string>{};
    p.Fields = std::move(fields);
    return p;
  }
  // The `fields` object of the only payload sent so far.
  std::string lastFields() {
    if (q_->sent.empty()) return "<nothing sent>";
    const std::string& p = q_->sent.back().payload;
    // The text "fields": with its quotes and colon is 9 characters long, so a is the start of the
    // object, and b is the comma before the time. From "fields":{"temp":10},"time":1700000000000
    // this cuts {"temp":10}. A field named time standing after another field would end the cut too
    // early. back() picks the newest payload, so this can be called after each write.
    size_t a = p.find("\"fields\":") + 9, b = p.find(",\"time\":");
    return p.substr(a, b - a);
  }

  config::Config cfg_;
  std::shared_ptr<FakeMQ> q_ = std::make_shared<FakeMQ>();
  testsupport::LogCapture logs_;
  std::unique_ptr<host::App> app_;
  common::Context ctx_;
};

TEST_F(WriterTest, WorkedExampleByteForByte) {
  auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(app_->WritePoints(ctx_, point({field("temp", int64_t(21)), field("raw", common::Bytes{0x01, 0x02})})));
  ASSERT_EQ(q_->sent.size(), 1u);
  EXPECT_EQ(
      q_->sent[0].payload,
      R"({"id":"d1","cid":"","source":"device","fields":{"raw":"hex__0102","temp":21},"time":1700000000000,"fieldTypes":{}})");
  EXPECT_EQ(q_->sent[0].topic, (mq::Topic{"data", "p1", "t1", "d1"}));
  ASSERT_TRUE(q_->sent[0].deadline);
  EXPECT_GE(*q_->sent[0].deadline, before + 60s);
  EXPECT_LE(*q_->sent[0].deadline, std::chrono::steady_clock::now() + 60s);
  EXPECT_FALSE(app_->CacheValueForTest().Load("t1__d1__temp")) << "no range rules: nothing saved";
  EXPECT_NE(logs_.Text().find(R"(存数据点: 表=t1,设备=d1,数据={\"id\":\"d1\")"), std::string::npos) << logs_.Text();
}

TEST_F(WriterTest, Refusals) {
  listDevice("d1", {"t1"});
  listDevice("d2", {"t1", "t2"});
  struct Case {
    const char* name;
    contract::Point p;
    const char* err;
  } cases[] = {
      {"device not listed",
       [] {
         auto p = point({field("a", 1.0)}, "");
         p.ID = "d9";
         return p;
       }(),
       "传入表id为空且未在配置中找到"},
      {"device in two tables",
       [] {
         auto p = point({field("a", 1.0)}, "");
         p.ID = "d2";
         return p;
       }(),
       "传入表id为空且在配置中找到多个表id"},
      {"no device id",
       [] {
         auto p = point({field("a", 1.0)});
         p.ID = "";
         return p;
       }(),
       "设备id为空"},
      {"no fields", point({}), "采集数据有空值"},
      {"only null values", point({field("a", nullptr), field("b", nullptr)}), "数据点为空值"},
      {"only blank tags", point({field(" ", 1.0), field("", 2.0)}), "数据点为空值"},
  };
  for (const Case& c : cases) EXPECT_EQ(app_->WritePoints(ctx_, c.p).Text(), c.err) << c.name;
  EXPECT_TRUE(q_->sent.empty());

  ASSERT_FALSE(app_->WritePoints(ctx_, point({field("a", 1.0)}, "")));  // listed once: its table
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"data", "p1", "t1", "d1"}));
  ASSERT_FALSE(app_->WritePoints(ctx_, point({field("a", 1.0)}, "t7")));  // a named table is not checked
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"data", "p1", "t7", "d1"}));
}

TEST_F(WriterTest, ValueKinds) {
  contract::Point p = point({
      field("null", nullptr),
      field(" ", 1.0),
      field(" a ", int8_t(-5)),
      field("nan", std::nan("")),
      field("inf", -std::numeric_limits<double>::infinity()),
      field("max", std::numeric_limits<double>::max()),
      field("text", "12.5"),
      field("bool", true),
      field("u64", uint64_t(18446744073709551615ull)),
      field("empty", common::Bytes{}),
      field("f32", 0.1f),
      field("dup", 1.0),
      field("dup", 2.0),
      field("list", common::List{Value(1.0)}),
      field("html", "<&>"),
  });
  p.FieldTypes.reset();
  p.CID = "c1";
  ASSERT_FALSE(app_->WritePoints(ctx_, p));
  EXPECT_EQ(q_->sent.back().payload,
            R"({"id":"d1","cid":"c1","source":"device","fields":{" a ":-5,"bool":1,"dup":2,"empty":"hex__","f32":0.1,)"
            R"("html":"\u003c\u0026\u003e","max":1.7976931348623157e+308,"text":"12.5","u64":18446744073709552000},)"
            R"("time":1700000000000,"fieldTypes":null})");
  std::string log = logs_.Text();
  for (const char* line : {"存数据点: 表=t1,设备=d1. 设备数据点值为空", "存数据点: 表=t1,设备=d1. 设备数据点标识为空",
                           "存数据点: 表=t1,设备=d1,数据点=nan,值=NaN. 设备数据点值不合法",
                           "存数据点: 表=t1,设备=d1,数据点=inf,值=-Inf. 设备数据点值不合法",
                           "存数据点: 表=t1,设备=d1,数据点=list. 设备数据点转类型失败"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(WriterTest, TimeZeroIsNow) {
  contract::Point p = point({field("a", 1.0)});
  p.UnixTime = 0;
  auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = ms();
  ASSERT_FALSE(app_->WritePoints(ctx_, p));
  int64_t after = ms();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(q_->sent.back().payload, m, std::regex(R"("time":(\d+))")));
  int64_t t = std::stoll(m[1]);
  // Both bounds are inclusive because the whole call can fit into one millisecond.
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

// Builds a tag with a single condition. The id is fixed to temp, so all rule sets made here share
// the saved value t1__d1__temp.
contract::Tag ruled(const char* method, const char* active, contract::RangeCondition c, const char* action = "") {
  contract::Tag t;
  t.ID = "temp";
  contract::Range r;
  r.Method = method;
  r.Active = active;
  r.InvalidAction = action;
  r.Conditions = {std::move(c)};
  t.Range = std::move(r);
  return t;
}

// The previous value travels from call to call through cacheValue.
TEST_F(WriterTest, RuleSetsOverASequence) {
  // The condition looks at the difference from the saved value, not at the value itself: it holds
  // from -5 to 5.
  contract::RangeCondition delta;
  delta.Mode = "delta";
  delta.Condition = "range";
  delta.MinValue = -5;
  delta.MaxValue = 5;
  delta.DefaultCondition = true;
  contract::Tag valid = ruled("valid", "boundary", delta);

  struct Step {
    double in;
    const char* fields;
    std::optional<double> saved;
  } steps[] = {
      {10, R"({"temp":10})", 10},  // no previous value: delta cannot hold; boundary passes it and it is saved
      {30, R"({"temp":15})", 15},  // delta 20: previous + 5
      {12, R"({"temp":12})", 12},  // delta -3: valid
      {0.1, R"({"temp":7})", 7},
  };
  // The corrected value is saved, not the input, so every step builds on the one before and their
  // order matters. The last one: 0.1 - 12 = -11.9 is below -5, so the result is 12 - 5 = 7.
  for (const Step& s : steps) {
    contract::Field f{valid, Value(s.in)};
    ASSERT_FALSE(app_->WritePoints(ctx_, point({f})));
    EXPECT_EQ(lastFields(), s.fields) << s.in;
    EXPECT_EQ(app_->CacheValueForTest().Load("t1__d1__temp"), s.saved) << s.in;
  }

  contract::RangeCondition neg;
  neg.Mode = "number";
  neg.Condition = "less";
  neg.Value = 0;
  neg.InvalidType = "负值";
  // With the method invalid a value that meets the condition is the bad one. Discard drops temp
  // itself, while the action save keeps the raw value under temp__invalid, so the point still has
  // fields and is published.
  contract::Tag invalid = ruled("invalid", "discard", neg, "save");
  ASSERT_FALSE(app_->WritePoints(ctx_, point({{invalid, Value(-3.0)}})));
  EXPECT_EQ(lastFields(), R"({"temp__invalid":-3,"temp__invalid__type":"负值"})");
  EXPECT_EQ(app_->CacheValueForTest().Load("t1__d1__temp"), 7) << "a discarded value keeps the previous one";

  // Without the save action the raw -1 is not published; the saved 7 takes its place, and the type
  // still tells that a value was replaced.
  contract::Tag latest = ruled("invalid", "latest", neg);
  ASSERT_FALSE(app_->WritePoints(ctx_, point({{latest, Value(-1.0)}})));
  EXPECT_EQ(lastFields(), R"({"temp":7,"temp__invalid__type":"负值"})");

  contract::Tag plain;
  plain.ID = "temp";
  plain.Range = contract::Range{};
  plain.Range->MinValue = 0;
  plain.Range->MaxValue = 100;
  plain.Range->Active = "latest";
  ASSERT_FALSE(app_->WritePoints(ctx_, point({{plain, Value(int32_t(50))}})));
  // 50 was in range and was published but not saved, so 150 is replaced by the 7 left from the
  // delta steps and not by 50.
  ASSERT_FALSE(app_->WritePoints(ctx_, point({{plain, Value(int32_t(150))}})));
  EXPECT_EQ(lastFields(), R"({"temp":7})") << "a plain range reads the saved value but never writes it";

  contract::Tag scaled;
  scaled.ID = "temp";
  // Rounding comes before scaling: 123.45 to one decimal is 123.5, times 0.01 gives 1.235. The
  // other way round it would be 1.2.
  scaled.Fixed = 1;
  scaled.Mod = 0.01;
  ASSERT_FALSE(app_->WritePoints(ctx_, point({{scaled, Value(123.45)}})));
  EXPECT_EQ(lastFields(), R"({"temp":1.235})");
}

// A result beyond the range of a double cannot be published, but it is still saved; read back, it
// is no previous value rather than digits made up from its text.
TEST_F(WriterTest, NonFiniteSavedValueIsNoPreviousValue) {
  contract::Tag x;
  ASSERT_FALSE(common::json::Unmarshal(
      R"({"id":"x","tagValue":{"minRaw":0,"maxRaw":1,"minValue":0,"maxValue":100},"range":{"method":"valid",)"
      R"("active":"latest","conditions":[{"mode":"delta","condition":"range","minValue":-10,"maxValue":10}]}})",
      x));
  EXPECT_EQ(app_->WritePoints(ctx_, point({{x, Value(1.7e308)}})).Text(), "json: unsupported value: +Inf");
  EXPECT_TRUE(std::isinf(*app_->CacheValueForTest().Load("t1__d1__x")));
  ASSERT_FALSE(app_->WritePoints(ctx_, point({{x, Value(0.5)}})));
  EXPECT_EQ(lastFields(), R"({"x":50})");
  ASSERT_FALSE(app_->WritePoints(ctx_, point({{x, Value(0.55)}})));
  EXPECT_EQ(lastFields(), R"({"x":55})");
}

// A configured bound is the double nearest to its literal: a value one step above it is out of range.
TEST_F(WriterTest, ConfiguredBoundsAreReadToTheNearestDouble) {
  for (const char* bound : {"5e-23", "3776336.4169174093", "123456789.12345679", "1e-320", "1e308"}) {
    contract::Tag t;
    ASSERT_FALSE(common::json::Unmarshal(
        fmt::format(R"({{"id":"v","range":{{"minValue":-1,"maxValue":{},"active":"discard"}}}})", bound), t));
    double at = std::strtod(bound, nullptr);
    EXPECT_FALSE(app_->WritePoints(ctx_, point({{t, Value(at)}}))) << bound;
    EXPECT_EQ(lastFields(), R"({"v":)" + common::json::FormatNumber(at) + "}") << bound;
    double above = std::nextafter(at, std::numeric_limits<double>::infinity());
    EXPECT_EQ(app_->WritePoints(ctx_, point({{t, Value(above)}})).Text(), "数据点为空值") << bound;
  }
}

TEST_F(WriterTest, DebugLineIsWrittenWhenThePublishFails) {
  q_->fail = common::Error::New("broker gone");
  EXPECT_EQ(app_->WritePoints(ctx_, point({field("a", 1.0)})).Text(), "broker gone");
  EXPECT_NE(logs_.Text().find("保存数据成功"), std::string::npos);
}

// The points of one message go to the queue as one batch: each keeps its own result, a refused point
// is left out, and the payloads are those WritePoints writes.
TEST_F(WriterTest, BatchGivesEachPointItsResult) {
  std::vector<contract::Point> pts = {point({field("a", 1.0)}), point({}), point({field("b", int64_t(2))})};
  pts[2].ID = "d2";
  std::vector<common::Error> errs(pts.size());
  app_->WritePointsBatch(ctx_, pts, errs);
  EXPECT_FALSE(errs[0]);
  EXPECT_EQ(errs[1].Text(), "采集数据有空值");
  EXPECT_FALSE(errs[2]);
  ASSERT_EQ(q_->sent.size(), 2u);
  EXPECT_EQ(q_->sent[0].topic, (mq::Topic{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(q_->sent[1].topic, (mq::Topic{"data", "p1", "t1", "d2"}));
  EXPECT_EQ(q_->sent[1].payload,
            R"({"id":"d2","cid":"","source":"device","fields":{"b":2},"time":1700000000000,"fieldTypes":{}})");
  ASSERT_TRUE(q_->sent[0].deadline);

  q_->fail = common::Error::New("broker gone");
  app_->WritePointsBatch(ctx_, pts, errs);
  EXPECT_EQ(errs[0].Text(), "broker gone");
  EXPECT_EQ(errs[1].Text(), "采集数据有空值");
  EXPECT_EQ(errs[2].Text(), "broker gone");
}

TEST_F(WriterTest, WarningPayload) {
  // The warning names no table, so t1 in the topic and in the payload comes from this listing.
  listDevice("d1", {"t1"});
  contract::Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  w.Level = "high";
  w.Ruleid = "r1";
  w.Processed = "no";
  // The fraction of a second is cut off in the payload while the offset +08:00 is kept; the time
  // is not converted to UTC.
  w.Time = "2024-05-01T08:30:00.123456789+08:00";
  w.Alert = true;
  w.Status = "open";
  w.Desc = "<hot>";
  ASSERT_FALSE(app_->WriteWarning(ctx_, w));
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"warningStorage", "p1", "t1", "d1"}));
  EXPECT_EQ(q_->sent.back().payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"high",)"
            R"("ruleid":"r1","fields":null,"type":null,"processed":"no","time":"2024-05-01T08:30:00+08:00",)"
            R"("alert":true,"status":"open","handle":false,"desc":"\u003chot\u003e"})");
  EXPECT_TRUE(q_->sent.back().deadline);

  contract::WarnTag tag;
  tag.ID = "temp";
  tag.Name = "温度";
  tag.Value = 31.5;
  w.Fields = {tag};
  w.WarningType = {"over"};
  w.Time = "2024-05-01T00:30:00Z";
  // A table given in the warning wins over the listed t1.
  w.TableId = "t9";
  ASSERT_FALSE(app_->WriteWarning(ctx_, w));
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"warningStorage", "p1", "t9", "d1"}));
  // Refers into q_->sent, whose elements may move when the next message is added, so it is not
  // read after the next write.
  const std::string& p = q_->sent.back().payload;
  EXPECT_NE(
      p.find(
          R"("fields":[{"id":"temp","name":"温度","tagValue":null,"fixed":null,"mod":null,"range":null,"value":31.5}],"type":["over"])"),
      std::string::npos)
      << p;
  EXPECT_NE(p.find(R"("time":"2024-05-01T00:30:00Z")"), std::string::npos) << p;

  w.Time.reset();
  ASSERT_FALSE(app_->WriteWarning(ctx_, w));
  // Without a time the current one is used, so just its form can be checked. The raw string needs
  // the delimiter re because the pattern itself contains a parenthesis followed by a quote.
  EXPECT_TRUE(std::regex_search(q_->sent.back().payload,
                                std::regex(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re")))
      << q_->sent.back().payload;
}

TEST_F(WriterTest, WarningRefusals) {
  listDevice("d2", {"t1", "t2"});
  listDevice("d3", {""});
  auto warn = [](std::string table, std::string device) {
    contract::Warn w;
    w.TableId = std::move(table);
    w.TableDataId = std::move(device);
    return w;
  };
  EXPECT_EQ(app_->WriteWarning(ctx_, warn("", "d9")).Text(), "传入表id为空且未在配置中找到");
  EXPECT_EQ(app_->WriteWarning(ctx_, warn("", "d2")).Text(), "传入表id为空且在配置中找到多个表id");
  EXPECT_EQ(app_->WriteWarning(ctx_, warn("t1", "")).Text(), "设备id为空");
  EXPECT_EQ(app_->WriteWarning(ctx_, warn("", "d3")).Text(), "表id为空");

  contract::WarnRecovery none;
  contract::WarnRecovery one;
  one.ID = {"w1"};
  EXPECT_EQ(app_->WriteWarningRecovery(ctx_, "", "", none).Text(), "表id为空");
  EXPECT_EQ(app_->WriteWarningRecovery(ctx_, "t1", "", none).Text(), "设备id为空");
  EXPECT_EQ(app_->WriteWarningRecovery(ctx_, "t1", "d1", none).Text(), "报警id为空");
  EXPECT_TRUE(q_->sent.empty());
}

TEST_F(WriterTest, RecoveryPayload) {
  contract::WarnRecovery r;
  r.ID = {"w1", "w2"};
  r.Data.Time = "2024-05-01T08:30:00-05:30";
  ASSERT_FALSE(app_->WriteWarningRecovery(ctx_, "t1", "d1", r));
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"warningUpdate", "p1", "t1", "d1"}));
  // Both ids travel in one message, the offset -05:30 is kept, and fields that were not set are
  // written as null.
  EXPECT_EQ(q_->sent.back().payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-05-01T08:30:00-05:30","recoveryFields":null}})");
}

TEST_F(WriterTest, LogMessages) {
  app_->LogInfo("t1", "d1", Value("指令发送成功"));
  ASSERT_EQ(q_->sent.size(), 1u);
  EXPECT_EQ(q_->sent[0].topic, (mq::Topic{"logs", "p1", "info", "t1", "d1"}));
  EXPECT_TRUE(std::regex_match(q_->sent[0].payload,
                               std::regex(R"(\{"message":"指令发送成功","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})")))
      << q_->sent[0].payload;
  EXPECT_FALSE(q_->sent[0].deadline) << "log messages are published without deadline";

  app_->LogDebug("", "", Value(common::Map{{"b", Value(1.5)}, {"a", Value(true)}}));
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"logs", "p1", "debug", "", ""}));
  EXPECT_EQ(q_->sent.back().payload.rfind(R"({"message":{"a":true,"b":1.5},"time":")", 0), 0u);
  app_->LogWarn("t1", "d1", Value(1.0));
  EXPECT_EQ(q_->sent.back().topic[2], "warn");
  app_->LogError("t1", "d1", Value("x"));
  EXPECT_EQ(q_->sent.back().topic[2], "error");
  app_->Log("custom/topic", Value("x"));
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"logs", "custom/topic"}));

  size_t n = q_->sent.size();
  app_->LogError("t1", "d1", Value(std::nan("")));  // cannot be written: dropped
  EXPECT_EQ(q_->sent.size(), n);
  q_->fail = common::Error::New("broker gone");
  app_->LogInfo("t1", "d1", Value("x"));  // the failure leaves no trace
  EXPECT_EQ(logs_.Text().find("broker gone"), std::string::npos);
}

}  // namespace
