#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>

#include "driver/model.h"

namespace driver::model {
namespace {

Model readTable(const std::string& json) {
  Model m;
  auto err = common::json::Unmarshal(json, m);
  EXPECT_FALSE(err) << err.Text();
  return m;
}

std::vector<std::string> tagIds(const Device& d) {
  std::vector<std::string> ids;
  for (const auto& t : d.Config.Tags) ids.push_back(t.ID);
  return ids;
}

TEST(ModelRead, KeysIgnoreLetterCaseAndTypesAreStrict) {
  DriverInstance inst;
  ASSERT_FALSE(common::json::Unmarshal(
      R"({"TABLES":[{"Id":"t1","device":{"SETTINGS":{"Address":"ws://a","reconnectinterval":5,
          "Timers":[{"enabled":true,"delay":500,"interval":10,"times":3,"script":"s"}]}},
          "devices":[{"id":"d1","device":{"settings":{"customid":"c1"}}}]}],"unknown":1})",
      inst));
  ASSERT_EQ(inst.Models.size(), 1u);
  const Model& m = inst.Models[0];
  EXPECT_EQ(m.Id, "t1");
  EXPECT_EQ(m.Config.Settings.Address, "ws://a");
  EXPECT_EQ(m.Config.Settings.ReconnectInterval, 5);
  ASSERT_EQ(m.Config.Settings.Timers.size(), 1u);
  EXPECT_EQ(m.Config.Settings.Timers[0].DelayMs, 500);
  EXPECT_EQ(m.Devices[0].Config.Settings.CustomId, "c1");

  // Keys of one object that differ in letter case only: the member's own spelling wins wherever it
  // stands; without it, the first in byte order (upper case before lower case).
  struct {
    const char* settings;
    const char* address;
    int64_t reconnect;
  } spellings[] = {
      {R"("address":"own","Address":"other","reconnectInterval":1,"reconnectinterval":2)", "own", 1},
      {R"("Address":"other","ADDRESS":"first","reconnectinterval":2,"RECONNECTINTERVAL":3)", "first", 3},
  };
  for (const auto& c : spellings) {
    Model t;
    ASSERT_FALSE(common::json::Unmarshal(std::string(R"({"device":{"settings":{)") + c.settings + "}}}", t));
    EXPECT_EQ(t.Config.Settings.Address, c.address) << c.settings;
    EXPECT_EQ(t.Config.Settings.ReconnectInterval, c.reconnect) << c.settings;
  }

  for (const char* bad : {R"({"tables":[{"device":{"settings":{"timers":[{"interval":1.5}]}}}]})",
                          R"({"tables":[{"id":5}]})", R"({"tables":{}})", "not json"}) {
    DriverInstance x;
    EXPECT_TRUE(common::json::Unmarshal(bad, x)) << bad;
  }
}

// Device tags come first, then the table tags whose id is not taken yet. Device d1 has A and B,
// the table B, C and C, so d1 ends with A, its own B and the first C. Device d2 has no tags and
// takes the table's list whole, with both C entries.
TEST(MergeConfig, DeviceTagsOverrideTableTagsAndCustomIdDefaults) {
  Model m =
      readTable(R"({"id":"t","project":"p","device":{"tags":[{"id":"B","name":"tb"},{"id":"C"},{"id":"C","name":"c2"}]},
    "devices":[
      {"id":"d1","project":"x","modelId":"y","device":{"tags":[{"id":"A"},{"id":"B","name":"own"}],"settings":{"customID":"  "}}},
      {"id":"d2","device":{"settings":{"customID":" c2 "}}}]})");
  // A copy taken before the merge shows whether the input was changed through shared data.
  Model before = m;
  Model out = mergeConfig(m);
  EXPECT_EQ(common::json::Marshal(m).value, common::json::Marshal(before).value) << "input must stay unchanged";
  ASSERT_EQ(out.Devices.size(), 2u);
  const Device& d1 = out.Devices[0];
  EXPECT_EQ(tagIds(d1), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(d1.Config.Tags[1].Name, "own");
  EXPECT_EQ(d1.Config.Tags[2].Name, "");  // the first of two table tags with one id
  // A blank custom id is replaced by the device id, while " c2 " below is not blank and keeps its
  // spaces.
  EXPECT_EQ(d1.Config.Settings.CustomId, "d1");
  // The table's project and id overwrite what the device itself configured, here "x" and "y".
  EXPECT_EQ(d1.ProjectId, "p");
  EXPECT_EQ(d1.ModelId, "t");
  const Device& d2 = out.Devices[1];
  EXPECT_EQ(tagIds(d2), (std::vector<std::string>{"B", "C", "C"}));  // the table's list, repeats included
  EXPECT_EQ(d2.Config.Settings.CustomId, " c2 ");
}

// Without table tags the merge leaves the devices alone: the blank custom id is not filled in and
// the device's own project stays, unlike in the test above.
TEST(MergeConfig, TableWithoutTagsIsUsedAsConfigured) {
  Model m = readTable(
      R"({"id":"t","project":"p","devices":[{"id":"d1","project":"q","device":{"settings":{"customID":" "}}}]})");
  Model out = mergeConfig(m);
  EXPECT_EQ(out.Devices[0].Config.Settings.CustomId, " ");
  EXPECT_EQ(out.Devices[0].ProjectId, "q");
}

TEST(CheckModelConfig, FirstFailingTestWins) {
  struct Case {
    const char* settings;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", "未定义服务器地址"},
           {R"({"address":"ws://a"})", "未定义接收数据处理脚本"},
           {R"({"address":"ws://a","parseHandler":"x"})", "未定义连接处理处理脚本"},
           {R"({"address":"ws://a","parseHandler":"x","connectionHandler":"\t"})", "未定义连接处理处理脚本"},
           {R"({"address":"ws://a","parseHandler":"x","connectionHandler":"x"})", "未定义指令处理脚本"},
           {R"({"address":"ws://a","parseHandler":"x","connectionHandler":"x","commandHandler":"x"})", ""},
       }) {
    Config cfg;
    ASSERT_FALSE(common::json::Unmarshal(std::string(R"({"settings":)") + c.settings + "}", cfg));
    auto err = checkModelConfig(cfg);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.settings;
  }
}

// Blanks outside ASCII, such as U+3000, U+00A0 and U+2003, are cut from both ends, while the space
// inside "a b" stays. The last case makes sure a multi-byte letter is not cut apart.
TEST(TrimSpace, UnicodeBlanks) {
  EXPECT_EQ(TrimSpace("\u3000 a b\t\n\u00a0"), "a b");
  EXPECT_EQ(TrimSpace(" \u2003 "), "");
  EXPECT_EQ(TrimSpace("é"), "é");
}

// The schema is a parenthesised object expression with two commas before closing braces; with those
// removed it is JSON.
boost::json::object schemaObject() {
  std::string s = Schema();
  EXPECT_EQ(s.substr(0, 2), "({");
  EXPECT_EQ(s.substr(s.size() - 2), "})");
  // Starting at index 1 and taking two characters less than the full length drops just the outer
  // parentheses.
  std::string body = s.substr(1, s.size() - 2);
  boost::json::parse_options opt;
  opt.allow_trailing_commas = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec, {}, opt);
  EXPECT_FALSE(ec) << ec.message();
  // If parsing fails, the failure is already recorded and the caller gets an empty object.
  return v.is_object() ? v.as_object() : boost::json::object();
}

// Boost.JSON objects keep their insertion order, so comparing these lists also checks the order of
// the keys in the schema text.
std::vector<std::string> keys(const boost::json::value& v) {
  std::vector<std::string> k;
  for (const auto& kv : v.as_object()) k.emplace_back(kv.key());
  return k;
}

// The platform renders its forms from the schema's text: it stays byte for byte as the golden file
// has it (which ends with one line end more).
TEST(Schema, TextIsTheGoldenFile) {
  const char* root = std::getenv("WSDRIVER_ROOT");
  ASSERT_NE(root, nullptr) << "WSDRIVER_ROOT is not set";
  std::ifstream f(std::string(root) + "/tests/driver/schema_golden.txt", std::ios::binary);
  ASSERT_TRUE(f);
  std::string golden{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  EXPECT_EQ(Schema() + "\n", golden);
}

// The schema text is compared closely because both its layout and its key order are part of what
// is expected, not just its JSON meaning.
TEST(Schema, StructureOrderAndDefaultScripts) {
  const std::string& s = Schema();
  // Equal addresses show that repeated calls return the same string and do not build a new one.
  EXPECT_EQ(&s, &Schema());
  EXPECT_EQ(s.find("\n  "), std::string::npos) << "indented with tabs";
  size_t commas = 0;
  // Finds each comma that ends a line, skips tabs and line breaks after it, and counts it if a
  // closing brace follows. The step of one moves the search past the current match.
  for (size_t p = 0; (p = s.find(",\n", p)) != std::string::npos; ++p) {
    size_t q = s.find_first_not_of("\t\n", p + 1);
    if (s[q] == '}') ++commas;
  }
  EXPECT_EQ(commas, 2u);

  auto root = schemaObject();
  EXPECT_EQ(keys(root), (std::vector<std::string>{"title", "key", "driver", "model", "device"}));
  EXPECT_EQ(root["title"], "WebSocket客户端");
  EXPECT_EQ(root["key"], "velmora");
  EXPECT_TRUE(root["driver"].at("properties").as_object().empty());

  auto& model = root["model"].at("properties");
  EXPECT_EQ(keys(model), (std::vector<std::string>{"settings", "tags", "commands"}));
  auto& settings = model.at("settings");
  EXPECT_EQ(keys(settings), (std::vector<std::string>{"title", "type", "required", "properties"}));
  EXPECT_EQ(keys(settings.at("properties")),
            (std::vector<std::string>{"address", "params", "headers", "reconnectInterval", "parseHandler",
                                      "connectionHandler", "commandHandler", "timers", "network"}));
  auto& timer = settings.at("properties").at("timers").at("items");
  EXPECT_EQ(keys(timer.at("properties")),
            (std::vector<std::string>{"enabled", "interval", "delay", "times", "script"}));
  EXPECT_EQ(timer.at("required"), boost::json::parse(R"(["interval","script"])"));
  EXPECT_EQ(keys(model.at("tags").at("items").at("properties")), (std::vector<std::string>{"id", "name", "unit"}));
  auto& dev = root["device"].at("properties");
  EXPECT_EQ(keys(dev.at("tags").at("items").at("properties")), (std::vector<std::string>{"name", "id", "unit"}));
  auto& devOp =
      dev.at("commands").at("items").at("properties").at("ops").at("items").at("properties").at("messageType");
  EXPECT_EQ(devOp.at("type"), "string");
  EXPECT_EQ(devOp.at("description"), "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果");
  EXPECT_TRUE(dev.at("commands").at("items").at("required").as_array().empty());

  struct Script {
    const char* key;
    const std::string& source;
    const char* signature;
  };
  auto& sp = settings.at("properties");
  // Each row ties a schema key to the script it should offer and to the parameter list that script
  // must declare.
  for (const Script& sc :
       std::vector<Script>{{"parseHandler", DefaultParseSource(), "function handler(client, data)"},
                           {"connectionHandler", DefaultConnectionSource(), "function handler(client, state)"},
                           {"commandHandler", DefaultCommandSource(),
                            "function handler(client, serialNo, table, deviceId, command)"}}) {
    EXPECT_EQ(sp.at(sc.key).at("fieldType"), "deviceScriptEdit");
    // The text compared here has been through JSON unescaping, so a mistake in escaping a script
    // inside the schema would show up.
    EXPECT_EQ(sp.at(sc.key).at("defaultScript").as_string(), sc.source) << sc.key;
    EXPECT_EQ(sc.source.substr(0, 4), "\n/**");
    EXPECT_NE(sc.source.find(sc.signature), std::string::npos);
  }
  EXPECT_EQ(timer.at("properties").at("script").at("defaultScript").as_string(), DefaultTimerSource());
  EXPECT_NE(DefaultTimerSource().find("client.send({\"messageType\": 1, \"data\": Buffer.from(\"ping\")});"),
            std::string::npos);
  // By default a command sends the value of its first op as message type 1; the timer script above
  // sends "ping" with the same type.
  EXPECT_NE(DefaultCommandSource().find("return {\"messageType\": 1, \"data\": Buffer.from(command.ops[0].value)};"),
            std::string::npos);
  EXPECT_NE(s.find(commandScript()), std::string::npos);
}

}  // namespace
}  // namespace driver::model
