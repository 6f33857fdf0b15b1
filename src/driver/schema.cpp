// The configuration schema and the default handler scripts. Tab indentation, kept byte for byte:
// the platform renders its configuration forms from this text.
#include "driver/model.h"

#include "common/json.h"

namespace driver::model {

namespace {

// Default text of the parseHandler field. It returns an array with one record as a pattern: an id,
// a time in milliseconds since 1970 (getTime) and an empty values object. The raw string starts
// right after its opening parenthesis, so the text begins and ends with a line break;
// DefaultParseSource and parseScript keep both, as neither trims.
const char kParseSource[] = R"~(
/**
 * 数据处理脚本, 解析从 websocket 接收到的数据并转换为平台规定的数据格式
 * @param client websocket 客户端对象, 可以通过 client.send 向服务端发送数据
 * @param data 接收到的数据, Buffer 类型
 */
function handler(client, data) {
	return [
		{
			"id": "deviceId",
			"time": new Date().getTime(),
			"values": {}
		}
	];
}
)~";

// Default text of connectionHandler. Both branches hold only a comment, so it does nothing on
// connect or disconnect. It still cannot be left empty: checkModelConfig refuses a table whose
// connection script is blank, and this text passes that check.
const char kConnectionSource[] = R"~(
/**
 * 连接处理脚本, 当与服务端连接建立或断开时执行的操作
 * @param client websocket 客户端对象, 可以通过 client.send 向服务端发送数据
 * @param state true: 已连接, false: 已断开
 */
function handler(client, state) {
	if(state) {
		// 当连接已建立时执行操作
	} else {
		// 当连接断开时执行操作
	}
}
)~";

// Default text of commandHandler. The handler returns the message instead of sending it, and takes
// the data from the first op alone: an ops[0].value of "on" gives messageType 1 and the bytes 6F
// 6E. The names ops and value are also the JSON keys of Command and Op in model.h.
const char kCommandSource[] = R"~(
/**
 * 指令处理脚本, 当发送指令时将指令信息转换为字节数组
 * @param client websocket 客户端对象, 可以通过 client.send 向服务端发送数据
 * @param serialNo 平台下发指令的序列号
 * @param table 表 id
 * @param deviceId 设备 id (设备的自定义标识)
 * @param command 指令信息, 包含 name, showName, ops 和 params
 * @return 要发送的数据, Buffer 类型
 */
function handler(client, serialNo, table, deviceId, command) {
	// messageType 为消息类型: 1 表示 文本消息, 2 表示 二进制消息
	// data 为要发送的数据, 必须是 Buffer 类型
	return {"messageType": 1, "data": Buffer.from(command.ops[0].value)};
}
)~";

// Default script of a timer. Unlike the command handler it returns nothing and sends through
// client.send itself, one text frame for each run.
const char kTimerSource[] = R"~(
/**
 * 定时器脚本, 定时执行一些动作. 例如: 定时发送数据
 * @param client websocket 客户端对象, 可以通过 client.send 向服务端发送数据
 * @param deviceIds 共享同一个连接的设备的自定义标识列表(服务器地址相同的设备)
 */
function handler(client, deviceIds) {
	client.send({"messageType": 1, "data": Buffer.from("ping")});
}
)~";

// Turns a script into a quoted JSON string: line breaks, tabs and double quotes are escaped, so
// "ping" in the timer script becomes \"ping\". The result brings its own quotes, which is why
// build() puts none around it. The source is read up to its terminating zero byte, so a script
// must not contain one.
std::string literal(const char* source) {
  std::string out;
  common::json::AppendString(out, source, {.escapeHtml = false});
  return out;
}

// The schema is put together from its properties (once, on first use). Each piece is written as if at
// the left margin; object() indents the properties it holds by one tab, so every line comes out with
// the tabs of its depth.

// Whether an object's last property is followed by a comma: the platform's text has one in two places.
enum class LastComma { No, Yes };

// `text` with every line indented by one tab more.
std::string indented(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    out += '\t';
    out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

// Properties one after the other, a comma and a line end between two.
std::string properties(std::initializer_list<std::string> props) {
  std::string s;
  for (const std::string& prop : props) {
    if (!s.empty()) s += ",\n";
    s += prop;
  }
  return s;
}

// "key": { the properties, each on lines of its own } (key empty: the braces only).
std::string object(std::string_view key, std::initializer_list<std::string> props, LastComma last = LastComma::No) {
  std::string s = key.empty() ? "{\n" : "\"" + std::string(key) + "\": {\n";
  s += indented(properties(props));
  return s + (last == LastComma::Yes ? ",\n}" : "\n}");
}

std::string text(std::string_view key, std::string_view value) {
  return "\"" + std::string(key) + "\": \"" + std::string(value) + "\"";
}

// A text field with a title only (tags, device settings).
std::string titledText(std::string_view key, std::string_view title) {
  return object(key, {text("type", "string"), text("title", title)});
}

// A property that holds a handler script: edited in the platform's script editor, `script` (a JSON
// string literal) by default.
std::string scriptProperty(std::string_view key, std::string_view title, std::string_view description,
                           const std::string& script) {
  return object(key, {text("type", "string"), text("title", title), text("description", description),
                      text("fieldType", "deviceScriptEdit"), "\"defaultScript\": " + script});
}

// A list of key/value pairs (URL parameters, request headers).
std::string pairList(std::string_view key, std::string_view title, std::string_view description, std::string keyField,
                     std::string valueField) {
  return object(key, {text("type", "array"), text("title", title), text("description", description),
                      object("items", {text("type", "object"), object("properties", {keyField, valueField}),
                                       R"("required": ["key", "value"])"})});
}

// The settings' properties of the connection: address, URL parameters, headers, reconnect pause.
std::string connectionProperties() {
  return properties(
      {object("address",
              {text("type", "string"), text("title", "服务器地址"),
               text("description", "服务器地址, 格式: ws://ip:port/path, 例如: ws://192.168.1.100:8080/realtime")}),
       pairList("params", "URL参数",
                "连接请求参数, 所有的参数会拼接在 '服务器地址' 后面做为最终的连接地址. 注: 参数值会先进行 url "
                "编码然后再拼接",
                titledText("key", "参数名"),
                object("value", {text("type", "string"), text("title", "参数值"),
                                 text("description", "参数值会在 URL 编码后使用")})),
       pairList("headers", "请求头", "创建连接时携带的请求头信息", titledText("key", "名称"),
                titledText("value", "值")),
       object("reconnectInterval", {text("type", "number"), text("title", "重连间隔(s)"),
                                    text("description", "与服务器连接断开后的重新连接间隔. 单位: 秒, 默认: 30s")})});
}

// The settings' three handler scripts, each with its default.
std::string handlerProperties() {
  return properties({scriptProperty("parseHandler", "数据处理脚本",
                                    "处理客户端接收到的完整数据包. 函数名必须为 'handler'", parseScript()),
                     scriptProperty("connectionHandler", "连接处理脚本",
                                    "当与服务器建立或断开连接时的回调函数. 函数名必须为 'handler'", connectionScript()),
                     scriptProperty("commandHandler", "指令处理脚本",
                                    "将指令内容转换为字节数组. 函数名必须为 'handler'", commandScript())});
}

// The timers: each with its own script; the "enabled" property and the timer's properties end with a
// comma.
std::string timersProperty() {
  auto number = [](std::string_view key, std::string_view title, std::string_view description) {
    return object(key, {text("type", "number"), text("title", title), text("description", description)});
  };
  std::string timer =
      object("items", {text("type", "object"), text("title", "定时器"),
                       text("description", "用于定期的执行一些动作, 例如: 定期发送心跳信息"),
                       object("properties",
                              {object("enabled",
                                      {text("type", "boolean"), text("title", "开启定时器"),
                                       text("description", "开启定时器, 驱动会定期执行脚本")},
                                      LastComma::Yes),
                               number("interval", "执行间隔(s)", "执行间隔. 单位: 秒, 默认 30s"),
                               number("delay", "延时启动(ms)", "延时启动. 单位: 毫秒, 默认 0ms, 即无延时"),
                               number("times", "执行次数", "定时器执行的次数, 如果设置为 0 表示一直执行"),
                               scriptProperty("script", "脚本", "定期执行的脚本", timerScript())},
                              LastComma::Yes),
                       R"("required": ["interval", "script"])"});
  return object("timers", {text("type", "array"), text("title", "定时器"), timer});
}

std::string networkProperty() {
  return object("network",
                {text("type", "object"), text("title", "通讯监控参数"),
                 object("properties", {object("timeout", {text("type", "number"), text("title", "通讯超时时间(s)"),
                                                          text("description",
                                                               "经过多长时间仪表还没有任何数据上传，认定为通讯故障，"
                                                               "默认为周期的3倍")})})});
}

// The data points of a model or a device: the same fields, listed in another order.
std::string tagsProperty(std::initializer_list<std::string> fields) {
  return object(
      "tags",
      {text("title", "数据点"), text("type", "array"),
       object("items", {text("type", "object"), object("properties", fields), R"("required": ["id", "name"])"})});
}

// The commands of a model and of a device differ on purpose: the message type is a number in one and a
// text in the other, with another description, and a device's command lists no required fields.
struct CommandsForm {
  const char* messageTypeType;
  const char* messageTypeDescription;
  bool requiredList;  // the items end with an empty "required" list
};

std::string commandsProperty(const CommandsForm& form) {
  std::string op = object(
      "items", {text("type", "object"),
                object("properties",
                       {object("messageType", {text("type", form.messageTypeType), text("title", "消息类型"),
                                               text("description", form.messageTypeDescription), R"("enum": [1, 2])",
                                               R"("enum_title": ["文本消息", "二进制消息"])"}),
                        object("value", {text("type", "string"), text("title", "发送内容"),
                                         text("description",
                                              "要发送的数据内容, 实际发送内容为该内容经过命令发送"
                                              "脚本处理后的结果")})}),
                R"("required": ["messageType", "value"])"});
  std::string props =
      object("properties", {titledText("name", "name"),
                            object("form", {text("type", "array"), text("title", "表单项"), R"("items": {})"}),
                            object("ops", {text("type", "array"), text("title", "指令"), op})});
  std::string items = form.requiredList ? object("items", {text("type", "object"), props, R"("required": [])"})
                                        : object("items", {text("type", "object"), props});
  return object("commands", {text("title", "命令"), text("type", "array"), items});
}

std::string modelProperty() {
  std::string settings = object(
      "settings",
      {text("title", "模型配置"), text("type", "object"),
       R"("required": ["address", "connectionHandler", "parseHandler", "commandHandler"])",
       object("properties", {connectionProperties(), handlerProperties(), timersProperty(), networkProperty()})});
  return object(
      "model",
      {object(
          "properties",
          {settings, tagsProperty({titledText("id", "标识"), titledText("name", "名称"), titledText("unit", "单位")}),
           commandsProperty({.messageTypeType = "number",
                             .messageTypeDescription = "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理"
                                                       "后的结果. 文本消息(1), 二进制消息(2)",
                             .requiredList = false})})});
}

std::string deviceProperty() {
  std::string settings = object("settings", {text("title", "设备配置"), text("type", "object"),
                                             object("properties", {titledText("customID", "设备标识")})});
  return object(
      "device",
      {object(
          "properties",
          {settings, tagsProperty({titledText("name", "名称"), titledText("id", "标识"), titledText("unit", "单位")}),
           commandsProperty({.messageTypeType = "string",
                             .messageTypeDescription = "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理"
                                                       "后的结果",
                             .requiredList = true})})});
}

// A JavaScript object expression in parentheses, not strict JSON (the two trailing commas).
std::string build() {
  return "(" +
         object("", {text("title", "WebSocket客户端"), text("key", "velmora"),
                     object("driver", {R"("properties": {})"}), modelProperty(), deviceProperty()}) +
         ")";
}

}  // namespace

// The string is made on the first call, and C++ lets other threads wait for that, so callers can
// share the reference without a lock. The getters below work the same way.
const std::string& DefaultParseSource() {
  static const std::string s = kParseSource;
  return s;
}
const std::string& DefaultConnectionSource() {
  static const std::string s = kConnectionSource;
  return s;
}
const std::string& DefaultCommandSource() {
  static const std::string s = kCommandSource;
  return s;
}
const std::string& DefaultTimerSource() {
  static const std::string s = kTimerSource;
  return s;
}

// Holds the quoted form that build() inserts; code that compiles the script needs the plain text
// of DefaultParseSource instead.
const std::string& parseScript() {
  static const std::string s = literal(kParseSource);
  return s;
}
const std::string& connectionScript() {
  static const std::string s = literal(kConnectionSource);
  return s;
}
const std::string& commandScript() {
  static const std::string s = literal(kCommandSource);
  return s;
}
const std::string& timerScript() {
  static const std::string s = literal(kTimerSource);
  return s;
}

// The first call runs build(), which calls the four script getters. None of them may call Schema()
// back: entering a static's initialisation again from within itself is undefined behaviour.
const std::string& Schema() {
  static const std::string s = build();
  return s;
}

}  // namespace driver::model
