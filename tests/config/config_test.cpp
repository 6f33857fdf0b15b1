#include "config/config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A directory of its own for each case, removed with its contents when the object goes out of
// scope, also when an ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/cfgXXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
};

// Sets the service and driver ids and the driver name; whatever else a case sees after loading it
// comes from defaults, flags or the environment.
const char* kMinimal = "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n";

struct Case {
  std::string name;
  std::map<std::string, std::string> files;  // file name -> content in the config directory
  std::vector<std::string> args;             // "{dir}" is replaced by the directory
  // Entries of the form "KEY=value", handed to Load as a list, so a case need not change the
  // environment of the test process.
  std::vector<std::string> env;
  std::string fatal;  // expected fatal message prefix, empty for success
  // May be empty, in which case a successful load is all that is asked for.
  std::function<void(const config::Config&)> check;
};

// Sets up the files of a case and loads it. Unless an argument starts with "--config", the
// temporary directory is added as the config directory; the prefix test also catches "--config="
// with an empty value, so that case keeps its empty path.
config::LoadResult run(const Case& c, const TempDir& d) {
  for (const auto& [n, t] : c.files) d.write(n, t);
  std::vector<std::string> args;
  bool hasConfig = false;
  for (auto a : c.args) {
    if (a.find("--config") == 0) hasConfig = true;
    // Replaces the five characters of "{dir}" once per argument: "{dir}/nope" becomes the
    // temporary path followed by /nope.
    if (auto i = a.find("{dir}"); i != std::string::npos) a.replace(i, 5, d.path.string());
    args.push_back(a);
  }
  if (!hasConfig) {
    args.push_back("--config");
    args.push_back(d.path.string());
  }
  return config::Load(args, c.env);
}

TEST(ConfigLoad, CaseTable) {
  std::vector<Case> cases = {
      {"defaults with a minimal file",
       {{"config.yaml", kMinimal}},
       {},
       {},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.ServiceID, "s1");
         EXPECT_EQ(c.Project, "default");
         EXPECT_EQ(c.GroupID(), "");
         EXPECT_EQ(c.Driver.ID, "d1");
         EXPECT_EQ(c.Driver.Name, "n1");
         EXPECT_EQ(c.Log.Level, 4u);
         EXPECT_EQ(c.Log.Format, "json");
         EXPECT_EQ(c.Log.Output, "stdout");
         EXPECT_EQ(c.MQ.Type, "mqtt");
         EXPECT_EQ(c.MQ.Timeout, 60s);
         EXPECT_EQ(c.MQ.MQTT.Host, "emqx");
         EXPECT_EQ(c.MQ.MQTT.Port, 1883);
         EXPECT_EQ(c.MQ.MQTT.Username, "admin");
         EXPECT_EQ(c.MQ.MQTT.Password, "quodex");
         EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
         EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
         EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
         EXPECT_EQ(c.MQ.Rabbit.Host, "rabbitmq");
         EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
         EXPECT_EQ(c.MQ.Rabbit.Username, "admin");
         EXPECT_EQ(c.MQ.Rabbit.Password, "quodex");
         EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
         EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
         EXPECT_FALSE(c.MQ.Kafka.AutoCommit.has_value());
         EXPECT_EQ(c.DriverGrpc.Host, "driver-manager");
         EXPECT_EQ(c.DriverGrpc.Port, 9224);
         EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10s);
         EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
         EXPECT_EQ(c.DriverGrpc.WaitTime, 5s);
         EXPECT_EQ(c.DriverGrpc.Timeout, 600s);
         EXPECT_EQ(c.DriverGrpc.Limit, 100);
         EXPECT_FALSE(c.Pprof.Enable);
         EXPECT_EQ(c.Pprof.Host, "");
         EXPECT_EQ(c.Pprof.Port, "");
         EXPECT_EQ(c.Log.OutputFile, "");
         EXPECT_EQ(c.Log.RotationCount, 0u);
       }},
      {"flag beats env beats file",
       {{"config.yaml", "serviceId: c\n"}},
       {"--serviceId", "a"},
       {"SERVICEID=b"},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.ServiceID, "a"); }},
      {"env beats file",
       {{"config.yaml", "serviceId: c\n"}},
       {},
       {"SERVICEID=b"},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.ServiceID, "b"); }},
      {"empty env is ignored",
       {{"config.yaml", "serviceId: c\n"}},
       {},
       {"SERVICEID="},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.ServiceID, "c"); }},
      {"env for a key the file does not know is ignored",
       {{"config.yaml", "serviceId: c\n"}},
       {},
       {"DRIVER.NAME=x"},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.Driver.Name, ""); }},
      {"env for a key the file mentions empty",
       {{"config.yaml", "driver:\n  id:\n  name: n\n"}},
       {},
       {"DRIVER.ID=d9"},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.Driver.ID, "d9");
         EXPECT_EQ(c.Driver.Name, "n");
       }},
      {"env for default keys and flag keys always works",
       {{"config.yaml", ""}},
       {},
       {"PROJECT=p7", "GROUPID=g7", "DRIVERGRPC.PORT=9000", "DRIVERGRPC.HEALTH.RETRY=5", "MQ.MQTT.HOST=broker",
        "LOG.LEVEL=5", "MQ.KAFKA.BROKERS=k1:9092,k2:9092", "DRIVERGRPC.WAITTIME=1m30s", "FOO.BAR=1",
        "DRIVER.KEEPUNCHANGEDTABLES=true", "MQ.BUFFER.DIR=/var/lib/wsdriver/x", "MQ.BUFFER.WHENFULL=dropNewest"},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.Project, "p7");
         EXPECT_EQ(c.GroupID(), "g7");
         EXPECT_EQ(c.DriverGrpc.Port, 9000);
         EXPECT_EQ(c.DriverGrpc.Health.Retry, 5);
         EXPECT_EQ(c.MQ.MQTT.Host, "broker");
         EXPECT_EQ(c.Log.Level, 5u);
         EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
         EXPECT_EQ(c.DriverGrpc.WaitTime, 90s);
         EXPECT_TRUE(c.Driver.KeepUnchangedTables);
         EXPECT_EQ(c.MQ.Buffer.Dir, "/var/lib/wsdriver/x");
         EXPECT_EQ(c.MQ.Buffer.WhenFull, "dropNewest");
       }},
      {"pprof.enable from env once the file mentions it",
       {{"config.yaml", "pprof:\n  enable: false\n"}},
       {},
       {"PPROF.ENABLE=true"},
       "",
       [](const config::Config& c) { EXPECT_TRUE(c.Pprof.Enable); }},
      {"flags with = and with a separate value, non-flags ignored",
       {{"config.yaml", kMinimal}},
       {"run", "--project=p1", "extra", "--groupId", "g1", "--serviceId=", "--config={dir}"},
       {},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.Project, "p1");
         EXPECT_EQ(c.GroupID(), "g1");
         EXPECT_EQ(c.ServiceID, "");  // an explicitly empty flag still wins
       }},
      {"config.json wins over config.yaml and is parsed as YAML",
       {{"config.json", "serviceId: fromjson\n"}, {"config.yaml", "serviceId: fromyaml\n"}},
       {},
       {},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.ServiceID, "fromjson"); }},
      {"JSON text is YAML",
       {{"config.json", R"({"serviceId": "j", "driverGrpc": {"port": 1}})"}},
       {},
       {},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.ServiceID, "j");
         EXPECT_EQ(c.DriverGrpc.Port, 1);
       }},
      {"yml before properties",
       {{"config.yml", "serviceId: yml\n"}, {"config.properties", "serviceId: prop\n"}},
       {},
       {},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.ServiceID, "yml"); }},
      {"ini is the last extension",
       {{"config.ini", "serviceId: ini\n"}, {"config", "serviceId: bare\n"}},
       {},
       {},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.ServiceID, "ini"); }},
      {"a file named config",
       {{"config", "serviceId: bare\n"}},
       {},
       {},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.ServiceID, "bare"); }},
      {"keys are case-insensitive",
       {{"config.yaml", "DriverGrpc:\n  Port: 1234\nSERVICEID: up\nmq:\n  MQTT:\n    HOST: h\n"}},
       {},
       {},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.DriverGrpc.Port, 1234);
         EXPECT_EQ(c.ServiceID, "up");
         EXPECT_EQ(c.MQ.MQTT.Host, "h");
       }},
      {"conversions from the file",
       {{"config.yaml",
         "driverGrpc:\n  waitTime: 5\n  timeout: 250ms\n  port: \"9225\"\n  health:\n    requestTime: 1h2m3.5s\n"
         "pprof:\n  enable: \"true\"\n  port: 6060\nmq:\n  kafka:\n    brokers: [a:1, b:2]\n    partition: 3\n"
         "    autoCommit: false\nlog:\n  rotationSize: 10\n  rotationCount: 7\n  syslog:\n    serviceName: ignored\n"
         "unknownKey: 1\n"}},
       {},
       {},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.DriverGrpc.WaitTime, 5ns);
         EXPECT_EQ(c.DriverGrpc.Timeout, 250ms);
         EXPECT_EQ(c.DriverGrpc.Port, 9225);
         EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 1h + 2min + 3500ms);
         EXPECT_TRUE(c.Pprof.Enable);
         EXPECT_EQ(c.Pprof.Port, "6060");
         EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
         EXPECT_EQ(c.MQ.Kafka.Partition, std::optional<int32_t>(3));
         EXPECT_EQ(c.MQ.Kafka.AutoCommit, std::optional<bool>(false));
         EXPECT_EQ(c.Log.RotationSize, 10);
         EXPECT_EQ(c.Log.RotationCount, 7u);
         EXPECT_EQ(c.Log.Syslog.ServiceName, "");
       }},
      {"merge keys: a mapping",
       {{"config.yaml", "base: &b {host: 127.0.0.1, port: 18831}\ndriverGrpc: {<<: *b}\n"}},
       {},
       {},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.DriverGrpc.Host, "127.0.0.1");
         EXPECT_EQ(c.DriverGrpc.Port, 18831);
       }},
      {"merge keys: explicit keys win, earlier mappings win, keys compared without case",
       {{"config.yaml",
         "a: &a {Port: 1, host: ha, health: {retry: 9}}\n"
         "b: &b {port: 2, host: hb, waitTime: 7s, health: {requestTime: 1s}}\n"
         "driverGrpc:\n  HOST: own\n  <<: [*a, *b]\n"
         "mq:\n  <<: {mqtt: &m {host: m1, <<: {port: 1999, host: m0}}}\n  rabbit: *m\n"}},
       {},
       {},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.DriverGrpc.Host, "own");
         EXPECT_EQ(c.DriverGrpc.Port, 1);
         EXPECT_EQ(c.DriverGrpc.WaitTime, 7s);
         EXPECT_EQ(c.DriverGrpc.Health.Retry, 9);  // a merge is shallow: b's health is not looked into
         EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10s);
         EXPECT_EQ(c.MQ.MQTT.Host, "m1");  // merges inside merged mappings
         EXPECT_EQ(c.MQ.MQTT.Port, 1999);
         EXPECT_EQ(c.MQ.Rabbit.Host, "m1");
       }},
      {"a key with no value (blank or ~) keeps its default",
       {{"config.yaml", std::string(kMinimal) +
                            "driverGrpc:\n  waitTime:\n  port: ~\n  timeout: null\nmq: {type: , timeout: ~}\n"
                            "script:\n  timeout:\npprof:\n  enable: ~\n"}},
       {},
       {},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.DriverGrpc.WaitTime, 5s);
         EXPECT_EQ(c.DriverGrpc.Port, 9224);
         EXPECT_EQ(c.DriverGrpc.Timeout, 600s);
         EXPECT_EQ(c.MQ.Type, "mqtt");
         EXPECT_EQ(c.MQ.Timeout, 60s);
         EXPECT_EQ(c.Script.Timeout, 0s);
         EXPECT_FALSE(c.Pprof.Enable);
       }},
      {"keys that differ in letter case only: the documented spelling wins, else the first in byte order",
       {{"config.yaml",
         std::string(kMinimal) + "driverGrpc:\n  waitTime: 7s\n  WAITTIME: 9s\n  PORT: 11\n  Port: 12\n"}},
       {},
       {},
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.DriverGrpc.WaitTime, 7s);
         EXPECT_EQ(c.DriverGrpc.Port, 11);
       }},
      {"an empty text is not a duration",
       {{"config.yaml", std::string(kMinimal) + "driverGrpc:\n  waitTime: \"\"\n"}},
       {},
       {},
       "配置解析错误: ",
       nullptr},
      {"a quoted << is a plain key",
       {{"config.yaml", "driverGrpc: {'<<': {port: 5}}\n"}},
       {},
       {},
       "",
       [](const config::Config& c) { EXPECT_EQ(c.DriverGrpc.Port, 9224); }},
      {"merge of a text is refused", {{"config.yaml", "driverGrpc: {<<: 5}\n"}}, {}, {}, "读取配置错误,", nullptr},
      {"merge of a list holding a text is refused",
       {{"config.yaml", "a: &a {port: 1}\ndriverGrpc: {<<: [*a, x]}\n"}},
       {},
       {},
       "读取配置错误,",
       nullptr},
      {"$HOME and ${VAR} in --config",
       {{"config.yaml", "serviceId: home\n"}},
       {"--config", "$HOME/${SUB}"},
       {},
       "",
       nullptr},  // filled in below
      {"empty --config searches nothing", {{"config.yaml", kMinimal}}, {"--config="}, {}, "读取配置错误,", nullptr},
      {"no file", {}, {}, {}, "读取配置错误,", nullptr},
      {"missing directory", {}, {"--config", "{dir}/nope"}, {}, "读取配置错误,", nullptr},
      {"not YAML", {{"config.yaml", "serviceId: [unclosed\n"}}, {}, {}, "读取配置错误,", nullptr},
      {"not a map", {{"config.yaml", "- a\n- b\n"}}, {}, {}, "读取配置错误,", nullptr},
      {"abc for a port", {{"config.yaml", "driverGrpc:\n  port: abc\n"}}, {}, {}, "配置解析错误: ", nullptr},
      {"abc for a duration", {{"config.yaml", kMinimal}}, {}, {"DRIVERGRPC.TIMEOUT=abc"}, "配置解析错误: ", nullptr},
      {"a duration beyond 64 bits", {{"config.yaml", kMinimal}}, {}, {"MQ.TIMEOUT=1e30"}, "配置解析错误: ", nullptr},
      {"nanoseconds beyond 64 bits",
       {{"config.yaml", "driverGrpc:\n  waitTime: 99999999999999999999\n"}},
       {},
       {},
       "配置解析错误: ",
       nullptr},
      {"hours beyond 64 bits",
       {{"config.yaml", kMinimal}},
       {},
       {"DRIVERGRPC.TIMEOUT=2562048h"},
       "配置解析错误: ",
       nullptr},
      {"a map for a text", {{"config.yaml", "serviceId:\n  a: b\n"}}, {}, {}, "配置解析错误: ", nullptr},
      {"yes is not a boolean", {{"config.yaml", "pprof:\n  enable: maybe\n"}}, {}, {}, "配置解析错误: ", nullptr},
      {"negative for an unsigned", {{"config.yaml", "log:\n  level: -1\n"}}, {}, {}, "配置解析错误: ", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.name.rfind("$HOME", 0) == 0) {
      fs::create_directories(d.path / "home" / "sub");
      std::ofstream(d.path / "home" / "sub" / "config.yaml") << "serviceId: home\n";
      c.files.clear();
      c.env = {"HOME=" + (d.path / "home").string(), "SUB=sub"};
      c.check = [](const config::Config& cfg) { EXPECT_EQ(cfg.ServiceID, "home"); };
    }
    auto r = run(c, d);
    if (c.fatal.empty()) {
      ASSERT_FALSE(r.err) << r.fatalMsg << " " << r.err.Text();
      if (c.check) c.check(r.cfg);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.fatalMsg, c.fatal) << r.err.Text();
      EXPECT_FALSE(r.help);
    }
  }
}

TEST(ConfigLoad, HelpAndUsage) {
  auto r = config::Load({"--help"}, {});
  EXPECT_TRUE(r.help);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(config::Load({"-h"}, {}).help);
  auto u = config::Usage("wsdriver");
  for (const char* s : {"--project string", "项目id (default \"default\")", "--serviceId string", "服务id",
                        "--groupId string", "组id", "--config string", "配置文件 (default \"./etc/\")"})
    EXPECT_NE(u.find(s), std::string::npos) << s << "\n" << u;
  // A flag that cannot be parsed is the flag parser's own error: its message and the usage, without
  // the binding step's fatal prefix.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--config=/tmp", "--project"}, "flag needs an argument: --project"},
      {{"-p", "x"}, "unknown shorthand flag: 'p' in -p"},
  };
  for (const auto& [args, text] : bad) {
    auto r = config::Load(args, {});
    EXPECT_TRUE(r.usage) << text;
    EXPECT_EQ(r.err.Text(), text);
    EXPECT_EQ(r.fatalMsg, "") << text;
  }
}

TEST(ConfigLoad, RelativeConfigDirectoryFromWorkingDirectory) {
  TempDir d;
  fs::create_directories(d.path / "etc");
  std::ofstream(d.path / "etc" / "config.yaml") << "serviceId: rel\n";
  auto old = fs::current_path();
  fs::current_path(d.path);
  auto r = config::Load({}, {});  // the default ./etc/
  fs::current_path(old);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.cfg.ServiceID, "rel");
}

TEST(Duration, ParseTable) {
  struct C {
    const char* in;
    std::chrono::nanoseconds want;
    bool ok;
  } cases[] = {
      {"10s", 10s, true},
      {"1m30s", 90s, true},
      {"250ms", 250ms, true},
      {"5", 5ns, true},
      {"0", 0ns, true},
      {"1.5h", 90min, true},
      {"2us", 2us, true},
      {"3\xc2\xb5s", 3us, true},
      {"7ns", 7ns, true},
      {"-1s", -1s, true},
      {"1h2m3.5s", 3723500ms, true},
      {"abc", 0ns, false},
      {"", 0ns, false},
      {"10x", 0ns, false},
      {"s", 0ns, false},
      {"1.2.3s", 0ns, false},
  };
  for (const auto& c : cases) {
    auto r = config::ParseDuration(c.in);
    EXPECT_EQ(!r.err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r.value, c.want) << c.in;
    }
  }
}

// From one second up, the smaller units are kept even when they are zero, so 60s gives 1m0s and 1h
// gives 1h0m0s. Below a second the largest fitting unit is used, with a fraction where needed:
// 1500ns is 1.5 microseconds.
TEST(Duration, FormatTable) {
  struct C {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},   {5ns, "5ns"},    {1500ns, "1.5\xc2\xb5s"}, {250ms, "250ms"}, {5s, "5s"},
               {60s, "1m0s"}, {600s, "10m0s"}, {3723500ms, "1h2m3.5s"},  {-2s, "-2s"},     {1h, "1h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(config::FormatDuration(c.d), c.want);
}

TEST(Config, InstanceKeyAndDump) {
  config::Config c;
  c.Project = "p1";
  c.ServiceID = "s1";
  c.Driver.ID = "d1";
  c.Driver.Name = "n";
  c.SetGroupID("g1");
  c.MQ.MQTT.Password = "secret1";
  c.MQ.Rabbit.Password = "secret2";
  c.DriverGrpc.Timeout = 600s;
  c.DriverGrpc.Health.RequestTime = 10s;
  EXPECT_EQ(config::InstanceKey(c), "p1-s1-d1");
  auto d = config::Dump(c);
  EXPECT_EQ(d.find("secret"), std::string::npos) << d;
  EXPECT_NE(d.find("MQTT:{Host: Port:0 Username: Password:******"), std::string::npos) << d;
  EXPECT_NE(d.find("Rabbit:{Host: Port:0 Username: Password:******"), std::string::npos) << d;
  EXPECT_EQ(d.rfind("{ServiceID:s1 GroupID:g1 Project:p1 Driver:{ID:d1 Name:n KeepUnchangedTables:false} ", 0), 0u)
      << d;
  EXPECT_NE(d.find("Health:{RequestTime:10s Retry:0} WaitTime:0s Timeout:10m0s"), std::string::npos) << d;
  EXPECT_NE(d.find("Partition:<nil> AutoCommit:<nil>"), std::string::npos) << d;
}

TEST(Config, GroupIdReplacedConcurrently) {
  config::Config c;
  // Set before the thread starts, so that the reader cannot meet the initial empty id.
  c.SetGroupID("a");
  // One thread replaces the id while the other reads it. The reader must get one of the two whole
  // values each time, which needs GroupID and SetGroupID to be synchronised with each other.
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) c.SetGroupID(i % 2 ? "a" : "b");
  });
  for (int i = 0; i < 1000; ++i) {
    auto g = c.GroupID();
    ASSERT_TRUE(g == "a" || g == "b");
  }
  t.join();
  config::Config copy = c;
  EXPECT_FALSE(copy.GroupID().empty());
}

}  // namespace

namespace keys {

// A value of each key's type, distinct per key, as a file or the environment gives it, and as the dump
// shows it.
struct Sample {
  // The two differ where the dump formats a value: a duration given as 90s is shown as 1m30s, and
  // a list x3,y3 as [x3 y3].
  std::string text, shown;
};
// The index goes into the value, so a key wired to another key's field shows up as a wrong value.
// For i = 3 a text is v3, an integer 103, an unsigned 203 and a duration 3s; booleans are true for
// each i.
Sample sample(const config::KeyInfo& k, int i) {
  using config::KeyType;
  std::string n = std::to_string(i);
  switch (k.Type) {
    case KeyType::Text:
      return {"v" + n, "v" + n};
    case KeyType::Integer:
      return {std::to_string(100 + i), std::to_string(100 + i)};
    case KeyType::Unsigned:
      return {std::to_string(200 + i), std::to_string(200 + i)};
    case KeyType::Boolean:
      return {"true", "true"};
    case KeyType::Duration:
      return {n + "s", config::FormatDuration(std::chrono::seconds(i))};
    case KeyType::List:
      return {"x" + n + ",y" + n, "[x" + n + " y" + n + "]"};
  }
  return {};
}

// The key as nested YAML: "a.b.c" with value v is "a:\n  b:\n    c: v\n".
std::string yaml(std::string_view key, const std::string& v) {
  // Each round writes one part of the key and, if more follow, starts a deeper line; at the last
  // part dot is npos and substr takes the rest. The value is put in double quotes, so numbers,
  // booleans and lists reach Load as text and have to be converted from it.
  std::string out, indent;
  for (;;) {
    size_t dot = key.find('.');
    out += indent + std::string(key.substr(0, dot)) + ":";
    if (dot == std::string_view::npos) break;
    out += "\n";
    indent += "  ";
    key.remove_prefix(dot + 1);
  }
  return out + " \"" + v + "\"\n";
}

std::string upper(std::string_view s) {
  std::string r;
  // The cast matters: toupper is undefined for negative values other than EOF, which a plain char
  // may hold. Dots stay as they are, so mq.timeout becomes MQ.TIMEOUT.
  for (char c : s) r += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace keys

// Every key reaches its field from the file and from the environment (which wins over the file), and
// the dump shows it under its name (masked when secret).
TEST(ConfigKeys, EveryKeyRoundTripsThroughFileEnvironmentAndDump) {
  std::vector<config::KeyInfo> all = config::Keys();
  ASSERT_GT(all.size(), 40u);
  for (size_t i = 0; i < all.size(); ++i) {
    const config::KeyInfo& k = all[i];
    SCOPED_TRACE(std::string(k.Name));
    keys::Sample fromFile = keys::sample(k, static_cast<int>(i) + 1);
    keys::Sample fromEnv = keys::sample(k, static_cast<int>(i) + 101);
    for (bool viaEnv : {false, true}) {
      TempDir d;
      d.write("config.yaml", keys::yaml(k.Name, fromFile.text));
      std::vector<std::string> env;
      if (viaEnv) env.push_back(keys::upper(k.Name) + "=" + fromEnv.text);
      config::LoadResult r = config::Load({"--config", d.path.string()}, env);
      ASSERT_FALSE(r.err) << r.err.Text();
      const keys::Sample& want = viaEnv ? fromEnv : fromFile;
      std::string dump = config::Dump(r.cfg);
      std::string shown = std::string(k.DumpName) + ":" + (k.Secret ? "******" : want.shown);
      bool found = false;
      for (size_t at = dump.find(shown); at != std::string::npos && !found; at = dump.find(shown, at + 1)) {
        char before = at ? dump[at - 1] : ' ';
        char after = dump[at + shown.size()];
        found = (before == ' ' || before == '{') && (after == ' ' || after == '}');
      }
      EXPECT_TRUE(found) << (viaEnv ? "env: " : "file: ") << shown << " not in " << dump;
      if (k.Secret) {
        EXPECT_EQ(dump.find(want.text), std::string::npos) << dump;
      }
    }
  }
}

// The README's key table has one row per key, with the built-in default in its last cell.
TEST(ConfigKeys, ReadmeListsEveryKeyWithItsDefault) {
  const char* root = std::getenv("WSDRIVER_ROOT");
  if (!root) GTEST_SKIP() << "WSDRIVER_ROOT is not set";
  std::ifstream in(std::string(root) + "/README.md");
  ASSERT_TRUE(in);
  std::map<std::string, std::string> rows;  // key -> last cell
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    size_t end = line.find("` |");
    if (end == std::string::npos) continue;
    std::string name = line.substr(3, end - 3);
    std::string row = line.substr(0, line.find_last_not_of(" |") + 1);
    std::string last = row.substr(row.rfind('|') + 1);
    std::erase(last, '`');
    rows[name] = last.substr(last.find_first_not_of(' '));
  }
  for (const config::KeyInfo& k : config::Keys()) {
    auto it = rows.find(std::string(k.Name));
    if (it == rows.end()) {
      ADD_FAILURE() << "README has no row for `" << k.Name << "`";
      continue;
    }
    if (k.HasDefault) {
      // A default registered as the empty text (so that the environment form counts) reads "empty".
      EXPECT_EQ(it->second, k.Default.empty() ? "empty" : std::string(k.Default)) << k.Name;
    }
  }
}
