#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/json.h"

namespace {

using logger::Config;
using logger::Field;
using logger::FieldValue;
using logger::Level;

// Keeps records in memory in the order they arrive. One mutex covers writing and taking, because
// ConcurrentRecordsNeverInterleave logs from four threads at once.
struct MemSink : logger::Sink {
  std::mutex mu;
  std::vector<std::string> recs;
  // The view is copied into an owning string, so a record stays valid whatever the caller does
  // with its buffer afterwards.
  void Write(std::string_view r) override {
    std::lock_guard lk(mu);
    recs.emplace_back(r);
  }
  // Hands over the records and leaves an empty list, so a second call returns only what was
  // written since the first.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(recs, {});
  }
};

Config cfg(logger::LogLevel level, std::string format = "json") {
  Config c;
  c.Level = level;
  c.Format = std::move(format);
  c.Output = "stdout";
  return c;
}

// Captures what is written to `fd` while `f` runs.
template <typename F>
std::string captureFd(int fd, F&& f) {
  // mkstemp writes the real name over the six X characters, so this must be a writable array. The
  // later open and unlink use the filled-in name.
  char path[] = "/tmp/logcapXXXXXX";
  int tmp = mkstemp(path);
  // Keeps the original destination open. The next dup2 closes what fd refers to, and without this
  // copy it could not be restored.
  int saved = dup(fd);
  dup2(tmp, fd);
  // Nothing is flushed here, so only what f has already passed to the descriptor is captured. Text
  // still held in a stdio buffer would go out after the restore.
  f();
  dup2(saved, fd);
  close(saved);
  // Opened again by name to start reading at offset 0. tmp shares its offset with the redirected
  // descriptor and stands at the end of the output.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  close(tmp);
  unlink(path);
  return ss.str();
}

// Strips the time member of a JSON record: {"time":"...",REST -> {REST
std::string noTime(const std::string& r) {
  // Static, so the pattern is compiled once. It expects time to be the first member; a record that
  // starts in another way comes back unchanged and then fails the comparison.
  static const std::regex re(R"(^\{"time":"[^"]+",)");
  return std::regex_replace(r, re, "{");
}

// ContextEdgeCases, ErrorContext and StartupLoggerAndPlainRouting begin by expecting a logger that
// was not yet initialised, so a test that installs one must clear it again, whatever the order
// they run in.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { logger::ResetForTest(); }
};

// Levels 0 to 2 fold into error, and 3, 4 and 5 give warn, info and debug. The values above 5
// tried here fall back to info, not to more detail.
TEST(GetLevel, Table) {
  struct Case {
    logger::LogLevel in;
    Level want;
  } cases[] = {{0, Level::Error}, {1, Level::Error}, {2, Level::Error},  {3, Level::Warn},          {4, Level::Info},
               {5, Level::Debug}, {6, Level::Info},  {100, Level::Info}, {0xFFFFFFFFu, Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(logger::getLevel(c.in), c.want) << c.in;
  EXPECT_STREQ(logger::LevelText(Level::Debug), "DEBUG");
  EXPECT_STREQ(logger::LevelText(Level::Info), "INFO");
  EXPECT_STREQ(logger::LevelText(Level::Warn), "WARN");
  EXPECT_STREQ(logger::LevelText(Level::Error), "ERROR");
}

// Checks the same mapping by its effect. One record is sent at each severity and the row says
// which must survive: at level 3, only WARN and ERROR.
TEST(Levels, WhichRecordsPass) {
  struct Case {
    logger::LogLevel level;
    bool debug, info, warn, error;
  } cases[] = {
      {0, false, false, false, true}, {1, false, false, false, true}, {2, false, false, false, true},
      {3, false, false, true, true},  {4, false, true, true, true},   {5, true, true, true, true},
      {6, false, true, true, true},   {100, false, true, true, true},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemSink>();
    auto l = logger::NewLogger(cfg(c.level), sink);
    l.Debugf("d");
    l.Infof("i");
    l.Warnf("w");
    l.Errorf("e");
    auto recs = sink->take();
    // The records are joined into one string, so the searches tell whether a severity passed, not
    // how often or in which order.
    std::string got;
    for (auto& r : recs) got += noTime(r);
    EXPECT_EQ(got.find("\"DEBUG\"") != std::string::npos, c.debug) << c.level;
    EXPECT_EQ(got.find("\"INFO\"") != std::string::npos, c.info) << c.level;
    EXPECT_EQ(got.find("\"WARN\"") != std::string::npos, c.warn) << c.level;
    EXPECT_EQ(got.find("\"ERROR\"") != std::string::npos, c.error) << c.level;
  }
}

// Pins the order of members: time, level, msg, the fields in the order given, then data. Keys
// inside data come out sorted, as b is given before a but written after it, and 1.0 is written as
// 1.
TEST(Forms, JsonRecordLayout) {
  auto sink = std::make_shared<MemSink>();
  auto l = logger::NewLogger(cfg(4), sink);
  l.WithField({{"table", std::string("t1")}, {"n", int64_t(3)}, {"f", 2.5}, {"ok", true}})
      .NewData(common::Value(common::Map{{"b", common::Value(1.0)}, {"a", common::Value("x<y")}}))
      .Infof("接收数据: 表={},地址={}", "t1", "ws://h:1/a?b=c&d=\"e\"");
  auto recs = sink->take();
  ASSERT_EQ(recs.size(), 1u);
  const std::string& r = recs[0];
  // The fraction is optional because, with trailing zeros dropped, a time on a whole second has
  // none.
  EXPECT_TRUE(std::regex_search(
      r, std::regex(R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","level":"INFO")re")))
      << r;
  // Characters such as < and & stay as they are, while quotes get a backslash. The closing newline
  // belongs to the record.
  EXPECT_EQ(
      noTime(r),
      R"({"level":"INFO","msg":"接收数据: 表=t1,地址=ws://h:1/a?b=c&d=\"e\"","table":"t1","n":3,"f":2.5,"ok":true,"data":{"a":"x<y","b":1}})"
      "\n");
  // Trailing zeros of the fraction are dropped: never ends with 0 before the zone.
  EXPECT_FALSE(std::regex_search(r, std::regex(R"re(\.\d*0(Z|[+-]\d\d:\d\d)")re"))) << r;
}

// JSON has no number for NaN, so x carries a string that starts with !ERROR: instead. The record
// is still written, and y after it is unharmed.
TEST(Forms, JsonUnencodableFieldBecomesErrorText) {
  auto sink = std::make_shared<MemSink>();
  auto l = logger::NewLogger(cfg(4), sink);
  l.WithField({{"x", std::nan("")}, {"y", int64_t(1)}}).Infof("m");
  auto r = noTime(sink->take().at(0));
  EXPECT_TRUE(r.find(R"("x":"!ERROR:)") != std::string::npos) << r;
  EXPECT_TRUE(r.find(R"("y":1})") != std::string::npos) << r;
}

// A value is quoted when it is empty or holds a space, an equals sign, a quote, a tab or a
// newline. Non-ASCII letters and a plain URL stay bare. Escaping the newline keeps a record on one
// line.
TEST(Forms, TextRecordLayoutAndQuoting) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"温度", "温度"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"ws://h:1/a?b", "ws://h:1/a?b"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemSink>();
    auto l = logger::NewLogger(cfg(4, "text"), sink);
    l.WithField({{"k", c.value}}).Infof("msg");
    auto r = sink->take().at(0);
    std::smatch m;
    // Unlike the JSON form, the text form has exactly three digits in the fraction. The whole
    // record must match; group 1 is the zone and group 2 the value as written.
    ASSERT_TRUE(std::regex_match(
        r, m,
        std::regex(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=msg k=(.*)\n$)")))
        << r;
    EXPECT_EQ(m[2].str(), c.want) << c.value;
  }
  // The message follows the same quoting rule as string values, while numbers and booleans are
  // written bare.
  auto sink = std::make_shared<MemSink>();
  logger::NewLogger(cfg(4, "text"), sink).WithField({{"n", int64_t(7)}, {"b", false}}).Warnf("two words");
  auto r = sink->take().at(0);
  EXPECT_TRUE(r.find(R"( level=WARN msg="two words" n=7 b=false)") != std::string::npos) << r;
}

TEST(Forms, FormatAndOutputSelection) {
  // JSON in capitals selects the text form.
  auto sink = std::make_shared<MemSink>();
  logger::NewLogger(cfg(4, "JSON"), sink).Infof("x");
  // With position 0, rfind can match only at the very start, so this is a prefix test.
  EXPECT_EQ(sink->take().at(0).rfind("time=", 0), 0u);
  sink = std::make_shared<MemSink>();
  // An empty format selects the text form too.
  logger::NewLogger(cfg(4, ""), sink).Infof("x");
  EXPECT_EQ(sink->take().at(0).rfind("time=", 0), 0u);

  // Only stderr in lower case reaches descriptor 2. The other rows end on stdout, including the
  // capitals, the unknown word and file without a file name.
  struct Case {
    std::string output, file;
    int fd;
  } cases[] = {{"stdout", "", 1}, {"stderr", "", 2}, {"STDERR", "", 1}, {"file", "", 1}, {"bogus", "", 1}, {"", "", 1}};
  for (const auto& c : cases) {
    Config k = cfg(4);
    k.Output = c.output;
    k.OutputFile = c.file;
    auto l = logger::NewLogger(k);
    std::string out1, out2;
    // Both descriptors are captured at once, one inside the other, so the record can be shown to
    // reach one and be absent from the other. The logger was built before the capture; that works
    // because dup2 changes what a descriptor number refers to, not the number.
    out2 = captureFd(2, [&] { out1 = captureFd(1, [&] { l.Infof("where-{}", c.output); }); });
    std::string& hit = c.fd == 1 ? out1 : out2;
    std::string& miss = c.fd == 1 ? out2 : out1;
    EXPECT_NE(hit.find("where-" + c.output), std::string::npos) << c.output;
    EXPECT_EQ(miss.find("where-" + c.output), std::string::npos) << c.output;
  }
}

// Arguments are joined with one space and no newline ends up in the message. A call without
// arguments still writes a record, with an empty msg.
TEST(Forms, LnMethods) {
  auto sink = std::make_shared<MemSink>();
  // Level 5 lets the Debugln record through; at level 4 only three of the four would arrive.
  auto l = logger::NewLogger(cfg(5), sink);
  l.Infoln("a", 1);
  l.Infoln();
  l.Println("x", 2.5, "y");
  l.Debugln("dbg");
  auto recs = sink->take();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_NE(recs[0].find(R"("msg":"a 1")"), std::string::npos) << recs[0];
  EXPECT_NE(recs[1].find(R"("msg":"")"), std::string::npos) << recs[1];
  EXPECT_NE(recs[2].find(R"("msg":"x 2.5 y")"), std::string::npos) << recs[2];
  EXPECT_NE(recs[3].find(R"("level":"DEBUG","msg":"dbg")"), std::string::npos) << recs[3];
}

// A derived logger writes the fields of its base first and its own after them.
TEST(Forms, DerivedLoggersShareFieldsWithoutCopy) {
  auto sink = std::make_shared<MemSink>();
  auto base = logger::NewLogger(cfg(4), sink).WithField({{"a", std::string("1")}});
  auto child = base.WithField({{"b", std::string("2")}});
  auto child2 = base.WithField({{"a", std::string("3")}});  // a key attached twice is written twice
  child.Infof("c");
  child2.Infof("c2");
  // The base logs last, after both children, so a field that leaked back from one of them would
  // show here.
  base.Infof("base");
  auto recs = sink->take();
  EXPECT_NE(recs[0].find(R"("msg":"c","a":"1","b":"2"})"), std::string::npos) << recs[0];
  EXPECT_NE(recs[1].find(R"("msg":"c2","a":"1","a":"3"})"), std::string::npos) << recs[1];
  EXPECT_NE(recs[2].find(R"("msg":"base","a":"1"})"), std::string::npos) << recs[2];
}

// Default, a logger derived from it and the free functions follow one level. A change through the
// derived logger reaches the free functions, and the other way round.
TEST_F(LoggerTest, SharedLevelCell) {
  auto sink = std::make_shared<MemSink>();
  logger::InitLoggerWithSink(cfg(4), sink);
  auto derived = logger::Default().WithField({{"x", std::string("y")}});
  logger::Debugf("hidden");
  EXPECT_FALSE(logger::IsLevelEnabled(logger::kDebugLevel));
  derived.SetLevel(logger::kDebugLevel);  // through a derived logger: the whole process
  EXPECT_TRUE(logger::IsLevelEnabled(logger::kDebugLevel));
  logger::Debugf("shown");
  logger::SetLevel(logger::kInfoLevel);
  derived.Debugf("hidden2");
  auto recs = sink->take();
  // Of the three debug calls only the middle one falls between raising the level and lowering it
  // again.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find("shown"), std::string::npos);
}

TEST_F(LoggerTest, ContextFieldsOrder) {
  auto sink = std::make_shared<MemSink>();
  Config c = cfg(4);
  c.Syslog = {"p1-s1-d1", "p1"};
  logger::InitLoggerWithSink(c, sink);
  common::Context ctx = logger::NewPGTMContext({}, "p1", "g1", "t1", "启动驱动");
  logger::WithContext(ctx).Infof("m");
  EXPECT_EQ(
      noTime(sink->take().at(0)),
      R"({"level":"INFO","msg":"m","logType":"__syslog__","service":"p1-s1-d1","module":"启动驱动","projectId":"p1","table":"t1","group":"g1"})"
      "\n");

  // Every key, in getFields order (the keys the system only reads are placed as the library would).
  common::Context all;
  all = logger::NewDetailContext(all, "det");
  all = all.WithValue(logger::flowKey, "fl");
  all = logger::NewTableDataContext(all, "dev");
  all = logger::NewFocusContext(all, 2);
  all = logger::NewSuggestContext(all, "sug");
  all = logger::NewGroupContext(all, "g");
  all = logger::NewTableContext(all, "t");
  all = logger::NewProjectContext(all, "own");
  all = logger::NewModuleContext(all, "mod");
  all = all.WithValue(logger::serviceKey, "svc");
  all = all.WithValue(logger::stackKey, common::Error::Wrap("outer: inner", common::Error::New("inner")));
  all = all.WithValue(logger::tagKey, "tg");
  all = all.WithValue(logger::userIDKey, "u");
  all = all.WithValue(logger::traceIDKey, "tr");
  auto fields = logger::getFields(all);
  std::vector<std::string> keys;
  for (auto& f : fields) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"trace_id", "user_id", "tag", "stack", "logType", "service", "module",
                                            "projectId", "table", "group", "suggest", "focus", "tableData", "flow",
                                            "detail"}));
  EXPECT_EQ(std::get<std::string>(fields[5].value), "svc");
  EXPECT_EQ(std::get<std::string>(fields[7].value), "own");
  EXPECT_EQ(std::get<int64_t>(fields[11].value), 2);
}

TEST_F(LoggerTest, ContextEdgeCases) {
  // Before InitLogger: no service, logType or fallback projectId.
  EXPECT_TRUE(logger::getFields(logger::NewModuleContext({}, "")).empty());
  // A focus of zero or below counts as not set, so neither 0 nor -3 yields a field.
  EXPECT_TRUE(logger::getFields(logger::NewFocusContext({}, 0)).empty());
  EXPECT_TRUE(logger::getFields(logger::NewFocusContext({}, -3)).empty());
  EXPECT_TRUE(logger::getFields({}).empty());

  auto sink = std::make_shared<MemSink>();
  Config c = cfg(4);
  c.Syslog = {"p1-s1-d1", "p1"};
  logger::InitLoggerWithSink(c, sink);
  // One key on the context gives four fields: logType, service and projectId from the
  // configuration, then table.
  auto f = logger::getFields(logger::NewTableContext({}, "t"));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[2].key, "projectId");
  EXPECT_EQ(std::get<std::string>(f[2].value), "p1");
  // These readers fall back to the same configured values, and a value on the context wins. Keys
  // without a fallback give 0, an empty string or an empty error when absent.
  EXPECT_EQ(logger::FromProjectContext({}), "p1");
  EXPECT_EQ(logger::FromServiceContext({}), "p1-s1-d1");
  EXPECT_EQ(logger::FromProjectContext(logger::NewProjectContext({}, "x")), "x");
  EXPECT_EQ(logger::FromFocusContext({}), 0);
  EXPECT_EQ(logger::FromTableContext(logger::NewFocusContext({}, 5)), "");
  EXPECT_FALSE(logger::FromStackContext({}));

  // Context methods attach fields to one record only.
  logger::Default().InfoContext(logger::NewTDMContext({}, "t1", "dev1", "执行指令"), "run {}", 1);
  logger::Infof("plain");
  auto recs = sink->take();
  EXPECT_NE(recs[0].find(R"("module":"执行指令","projectId":"p1","table":"t1","tableData":"dev1"})"), std::string::npos)
      << recs[0];
  // The closing brace right after msg shows that a plain call carries no fields at all, not even
  // logType or service.
  EXPECT_NE(noTime(recs[1]).find(R"({"level":"INFO","msg":"plain"})"), std::string::npos) << recs[1];
}

TEST_F(LoggerTest, ErrorContext) {
  auto plain = logger::getFields(logger::NewErrorContext({}, common::Error::New("boom")));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].key, "detail");
  EXPECT_EQ(std::get<std::string>(plain[0].value), "boom");

  logger::LogError le{"check cable", 2, common::Error::New("timeout")};
  for (const common::Context& ctx : {logger::NewErrorContext({}, le), logger::NewErrorContext({}, le.AsError())}) {
    auto f = logger::getFields(ctx);
    std::vector<std::string> keys;
    for (auto& x : f) keys.push_back(x.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"suggest", "focus", "detail"}));
    EXPECT_EQ(std::get<std::string>(f[0].value), "check cable");
    EXPECT_EQ(std::get<int64_t>(f[1].value), 2);
    EXPECT_EQ(std::get<std::string>(f[2].value), "timeout");
  }
  EXPECT_EQ(le.AsError().Text(), "timeout");
}

TEST_F(LoggerTest, StartupLoggerAndPlainRouting) {
  // Before InitLogger, records go to stderr as dated lines with the level, the message and then
  // the fields as key=value.
  std::string err = captureFd(2, [] {
    logger::Infof("版本: {}", "v4.0.6");
    logger::Debugf("no debug before init");
    logger::SetLevel(logger::kDebugLevel);  // no visible change before InitLogger
    logger::Debugf("still none");
    logger::WithContext(logger::NewModuleContext({}, "启动驱动")).Warnf("w {}", 1);
    logger::PlainPrintln("读取配置错误, open: no such file");
  });
  EXPECT_FALSE(logger::IsLevelEnabled(logger::kDebugLevel));
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::istringstream in(err);
  std::vector<std::string> bodies;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    bodies.push_back(m[1]);
  }
  // Five log calls leave three lines, since both debug calls are dropped. PlainPrintln adds the
  // date but no level word.
  EXPECT_EQ(bodies, (std::vector<std::string>{"INFO 版本: v4.0.6", "WARN w 1 module=启动驱动",
                                              "读取配置错误, open: no such file"}));

  // A logger derived before InitLogger keeps the start-up writer, whose lines become info records.
  auto early = logger::Default().WithField({{"k", std::string("v")}});
  auto sink = std::make_shared<MemSink>();
  logger::InitLoggerWithSink(cfg(4), sink);
  std::string err2 = captureFd(2, [&] {
    logger::PlainPrintln("a plain line\n");
    early.Warnf("old");
  });
  // Once a logger is installed, neither the plain line nor the early logger reaches stderr any
  // more; both land in the sink.
  EXPECT_EQ(err2, "");
  auto recs = sink->take();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(noTime(recs[0]), "{\"level\":\"INFO\",\"msg\":\"a plain line\"}\n");
  // The start-up writer had already put the level and the field into its line, so the record
  // itself says INFO and WARN and k=v are part of the message.
  EXPECT_EQ(noTime(recs[1]), "{\"level\":\"INFO\",\"msg\":\"WARN old k=v\"}\n");

  // Dropped when the configured level is warning or error.
  logger::InitLoggerWithSink(cfg(3), sink);
  logger::PlainPrintln("dropped");
  EXPECT_TRUE(sink->take().empty());
}

// Four threads with 500 records each must give 2000. The sink locks whole Write calls, so what is
// tested is that each record arrives as one complete call: a split or merged one would fail the
// count, the newline or the parse.
TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  auto sink = std::make_shared<MemSink>();
  logger::InitLoggerWithSink(cfg(4), sink);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      auto l = logger::WithContext(logger::NewTableContext({}, "t" + std::to_string(t)));
      for (int i = 0; i < 500; ++i) l.Infof("record {} {}", t, i);
    });
  }
  // take must wait for every thread, or records still on their way would be missing from the
  // count.
  for (auto& t : ts) t.join();
  auto recs = sink->take();
  ASSERT_EQ(recs.size(), 2000u);
  for (const auto& r : recs) {
    ASSERT_EQ(r.back(), '\n');
    ASSERT_FALSE(common::json::Parse(r).err) << r;
  }
}

TEST(Fatal, ExitsWithOneAfterWriting) {
  // EXPECT_EXIT runs the body in a child process, so neither the exit nor the installed logger
  // touches the other tests. Its pattern sees only the child's stderr, and this record goes to
  // stdout, hence the empty pattern.
  EXPECT_EXIT(
      {
        logger::InitLogger(cfg(4));
        logger::Fatalf("fatal {}", 42);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        Config c = cfg(4);
        c.Output = "stderr";
        logger::InitLogger(c);
        logger::Default().Fatalln("bye", 1);
      },
      ::testing::ExitedWithCode(1), R"("level":"ERROR","msg":"bye 1")");
}

}  // namespace
