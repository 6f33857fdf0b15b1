// What the script tool's modes share: frames, the table of an instance file, the printing helpers;
// and the workbench modes that read the driver's tap (watch --driver), recordings (--record,
// --replay) and golden test cases (test).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "driver/model.h"
#include "driver/ws_client.h"

namespace wst {

struct Frame {
  int messageType;  // 1 text, 2 binary
  common::Bytes data;
  int64_t time = 0;  // Unix milliseconds when recorded; 0: not known
};

// The table whose devices the parse road uses: from --devices/--tags or from an instance.
struct TableSetup {
  driver::model::Model merged;
  bool found = false;
};

// Table `table` of an instance file (an empty `table`: its only table).
common::Result<TableSetup> tableFromInstance(const std::string& path, std::string table);

std::string hexOf(std::span<const uint8_t> b);
// The bytes as a quoted JSON string (control characters escaped).
std::string printable(std::span<const uint8_t> b);
bool parseHex(const std::string& h, common::Bytes& out);
bool readFile(const std::string& path, std::string& out);
// A parse script's result as JSON lines: one per record of a list, else the value itself.
void printRecords(const common::Value& v);
int fail(const std::string& msg);

// Stands for the table's other scripts, which the parse road never calls.
class UnusedRunner final : public driver::ScriptRunner {
 public:
  common::Error SetClient(scriptlib::ScriptClient*) override { return {}; }
  common::Result<common::Value> CallWithClient(const std::vector<common::Value>&) override { return {}; }
  common::Result<scriptlib::SendData> CallCommand(const std::vector<common::Value>&) override { return {}; }
};

// ---- recordings: one JSON object a line, {"time": ms, "type": 1|2, "hex": "..."} ("text" may stand
// for "hex" in a text frame written by hand) ----

// One frame as a line of a recording (with its line end).
std::string RecordingLine(const Frame& f);
// The frames of a recording; errors name the file and the line.
common::Result<std::vector<Frame>> ReadRecording(const std::string& path);
// A frame from a JSON object with "hex", "text" or "bytes" and an optional "type" (text frames
// default to 1, the others to 2).
common::Result<Frame> FrameFromJson(const common::Value& v);

// ---- the workbench modes; each returns the exit status ----

// watch --driver URL --table T: the table's traffic as the running driver's tap shows it, printed as
// watch prints it; `record` (may be empty) receives the frames; `maxFrames` (0: no limit).
int WatchDriver(const std::string& url, const std::string& table, const std::string& record, long maxFrames,
                long seconds);

// test PATH...: runs the golden test cases (files, or folders holding *.case.json) and prints the
// differences; `update` writes what the driver gives as the cases' expectations instead.
int RunCases(const std::vector<std::string>& paths, bool update);

}  // namespace wst
