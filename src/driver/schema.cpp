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

// Joins five fixed pieces of text and four script literals in order. Each piece before a script
// ends just after "defaultScript": and the next one begins by closing that entry, so a cut moved
// elsewhere gives text that no longer parses.
std::string build() {
  std::string s;
  // The ~ delimiter is needed: titles such as "重连间隔(s)" contain a parenthesis followed by a quote,
  // which would end a plain raw string. The outer parenthesis, closed at the very end, makes the
  // braces evaluate as an object instead of a block. The required list names the four settings
  // that checkModelConfig refuses when blank.
  s += R"~(({
	"title": "WebSocket客户端",
	"key": "velmora",
	"driver": {
		"properties": {}
	},
	"model": {
		"properties": {
			"settings": {
				"title": "模型配置",
				"type": "object",
				"required": ["address", "connectionHandler", "parseHandler", "commandHandler"],
				"properties": {
					"address": {
						"type": "string",
						"title": "服务器地址",
						"description": "服务器地址, 格式: ws://ip:port/path, 例如: ws://192.168.1.100:8080/realtime"
					},
					"params": {
						"type": "array",
						"title": "URL参数",
						"description": "连接请求参数, 所有的参数会拼接在 '服务器地址' 后面做为最终的连接地址. 注: 参数值会先进行 url 编码然后再拼接",
						"items": {
							"type": "object",
							"properties": {
								"key": {
									"type": "string",
									"title": "参数名"
								},
								"value": {
									"type": "string",
									"title": "参数值",
									"description": "参数值会在 URL 编码后使用"
								}
							},
							"required": ["key", "value"]
						}
					},
					"headers": {
						"type": "array",
						"title": "请求头",
						"description": "创建连接时携带的请求头信息",
						"items": {
							"type": "object",
							"properties": {
								"key": {
									"type": "string",
									"title": "名称"
								},
								"value": {
									"type": "string",
									"title": "值"
								}
							},
							"required": ["key", "value"]
						}
					},
					"reconnectInterval": {
						"type": "number",
						"title": "重连间隔(s)",
						"description": "与服务器连接断开后的重新连接间隔. 单位: 秒, 默认: 30s"
					},
					"parseHandler": {
						"type": "string",
						"title": "数据处理脚本",
						"description": "处理客户端接收到的完整数据包. 函数名必须为 'handler'",
						"fieldType": "deviceScriptEdit",
						"defaultScript": )~";
  // The piece above has just opened parseHandler, so the parse script belongs here. Swapping two
  // of the four scripts would still give text that parses, but with the wrong default in the form.
  s += parseScript();
  s += R"~(
					},
					"connectionHandler": {
						"type": "string",
						"title": "连接处理脚本",
						"description": "当与服务器建立或断开连接时的回调函数. 函数名必须为 'handler'",
						"fieldType": "deviceScriptEdit",
						"defaultScript": )~";
  s += connectionScript();
  s += R"~(
					},
					"commandHandler": {
						"type": "string",
						"title": "指令处理脚本",
						"description": "将指令内容转换为字节数组. 函数名必须为 'handler'",
						"fieldType": "deviceScriptEdit",
						"defaultScript": )~";
  s += commandScript();
  // The keys of a timer entry are spelled as in TimerConfig::jsonFields and must change together
  // with it. The units differ: interval counts seconds and delay milliseconds, so 30 in one is as
  // long as 30000 in the other.
  s += R"~(
					},
					"timers": {
						"type": "array",
						"title": "定时器",
						"items": {
							"type": "object",
							"title": "定时器",
							"description": "用于定期的执行一些动作, 例如: 定期发送心跳信息",
							"properties": {
								"enabled": {
									"type": "boolean",
									"title": "开启定时器",
									"description": "开启定时器, 驱动会定期执行脚本",
								},
								"interval": {
									"type": "number",
									"title": "执行间隔(s)",
									"description": "执行间隔. 单位: 秒, 默认 30s"
								},
								"delay": {
									"type": "number",
									"title": "延时启动(ms)",
									"description": "延时启动. 单位: 毫秒, 默认 0ms, 即无延时"
								},
								"times": {
									"type": "number",
									"title": "执行次数",
									"description": "定时器执行的次数, 如果设置为 0 表示一直执行"
								},
								"script": {
									"type": "string",
									"title": "脚本",
									"description": "定期执行的脚本",
									"fieldType": "deviceScriptEdit",
									"defaultScript": )~";
  s += timerScript();
  // The comma after the brace that closes the script entry is legal in a JavaScript object but
  // would stop a strict JSON parser. No script is inserted after this point, so the rest, with the
  // whole device section, is one piece.
  s += R"~(
								},
							},
							"required": ["interval", "script"]
						}
					},
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"type": "number",
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍"
							}
						}
					}
				}
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"id": {
							"type": "string",
							"title": "标识"
						},
						"name": {
							"type": "string",
							"title": "名称"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			},
			"commands": {
				"title": "命令",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"type": "array",
							"title": "指令",
							"items": {
								"type": "object",
								"properties": {
									"messageType": {
										"type": "number",
										"title": "消息类型",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果. 文本消息(1), 二进制消息(2)",
										"enum": [1, 2],
										"enum_title": ["文本消息", "二进制消息"]
									},
									"value": {
										"type": "string",
										"title": "发送内容",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
									}
								},
								"required": ["messageType", "value"]
							}
						}
					}
				}
			}
		}
	},
	"device": {
		"properties": {
			"settings": {
				"title": "设备配置",
				"type": "object",
				"properties": {
					"customID": {
						"type": "string",
						"title": "设备标识"
					}
				}
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			},
			"commands": {
				"title": "命令",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"type": "array",
							"title": "指令",
							"items": {
								"type": "object",
								"properties": {
									"messageType": {
										"type": "string",
										"title": "消息类型",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果",
										"enum": [1, 2],
										"enum_title": ["文本消息", "二进制消息"]
									},
									"value": {
										"type": "string",
										"title": "发送内容",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
									}
								},
								"required": ["messageType", "value"]
							}
						}
					},
					"required": []
				}
			}
		}
	}
}))~";
  return s;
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
