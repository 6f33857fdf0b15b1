// The request streams from the driver manager: one request message decoded from its bytes as the
// link receives them, the fields its handler reads, the start preparation (the link's device-to-table
// caches, the configuration's masked log text, each table checked and merged as the driver does) and
// the envelope the answer travels back in.
//
// Input: the first byte picks the stream (schema, start, run, batch run, debug, http proxy); the rest
// is the message in protobuf wire format.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <grpc/grpc.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "common/json.h"
#include "contract/contract.h"
#include "driver/format.h"
#include "driver/model.h"
#include "link/internal/link_client.h"
#include "logger/logger.h"
#include "support.h"

namespace {

using fuzzsupport::Fail;

// Decodes `bytes` the way a stream read does: the message arrives as a byte buffer.
template <class Msg>
bool decode(std::string_view bytes, Msg& msg) {
  grpc::Slice slice(bytes.data(), bytes.size());
  grpc::ByteBuffer buf(&slice, 1);
  return grpc::SerializationTraits<Msg>::Deserialize(&buf, &msg).ok();
}

// The answer's envelope is JSON that reads back with the same code.
void answer(const managerlink::GrpcResult& r) {
  auto env = common::json::Marshal(r);
  if (env.err) env = common::json::Marshal(managerlink::GrpcResult{400, env.err.Text(), common::Value()});
  if (env.err) Fail("the fallback envelope cannot be written", env.err.Text());
  managerlink::GrpcResult back;
  if (common::Error e = common::json::Unmarshal(env.value, back)) Fail("an envelope does not read back", env.value);
  if (back.Code != r.Code && !(r.Code == 200 && back.Code == 400)) Fail("an envelope changed its code", env.value);
}

// The driver's start: the configuration read, every table checked and merged.
void startDriver(std::string_view config) {
  (void)driver::MaskConfigText(config);
  driver::model::DriverInstance inst;
  if (common::Error e = common::json::Unmarshal(config, inst)) {
    answer({400, e.Text(), common::Value()});
    return;
  }
  for (const driver::model::Model& table : inst.Models) {
    if (driver::model::checkModelConfig(table.Config)) continue;
    driver::model::Model merged = driver::model::mergeConfig(table);
    (void)common::json::Marshal(merged);
  }
  answer({200, "", common::Value()});
}

void start(const driver::StartRequest& req) {
  managerlink::Instance inst;
  contract::StartConfigCache::State state;
  if (common::Error e = managerlink::ReadStartConfig(req.config(), inst, state)) {
    answer({400, e.Text(), common::Value()});
    return;
  }
  // Every listed device maps to the last table listing it, and counts every table listing it.
  for (const auto& t : inst.Tables) {
    for (const auto& d : t.Devices) {
      auto n = state.cacheConfigNum.find(d.ID);
      if (n == state.cacheConfigNum.end() || !n->second.count(t.ID)) Fail("a device's tables miss one", d.ID);
      if (!state.cacheConfig.count(d.ID)) Fail("a device has no table", d.ID);
    }
  }
  contract::StartConfigCache cache;
  cache.Replace(std::move(state));
  startDriver(req.config());
}

void command(std::string_view tableId, std::string_view id, const std::string& body) {
  common::Context ctx =
      logger::NewTableDataContext(logger::NewTableContext(common::Context(), std::string(tableId)), std::string(id));
  driver::model::Command cmd;
  if (common::Error e = common::json::Unmarshal(body, cmd)) {
    answer({400, e.Text(), common::Value()});
    return;
  }
  (void)driver::FormatRecord(cmd);
  answer({200, "", common::Value(body)});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  grpc_init();
  logger::Config lc;
  lc.Level = 5;
  logger::InitLoggerWithSink(lc, std::make_shared<fuzzsupport::NullSink>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      driver::SchemaRequest req;
      if (decode(bytes, req)) answer({200, "", common::Value(req.request())});
      break;
    }
    case 1: {
      driver::StartRequest req;
      if (decode(bytes, req)) start(req);
      break;
    }
    case 2: {
      driver::RunRequest req;
      if (decode(bytes, req)) command(req.tableid(), req.id(), req.command());
      break;
    }
    case 3: {
      driver::BatchRunRequest req;
      if (!decode(bytes, req)) break;
      contract::BatchCommand c;
      c.Table = req.tableid();
      c.Ids.assign(req.id().begin(), req.id().end());
      c.Command.assign(req.command().begin(), req.command().end());
      command(c.Table, c.Ids.empty() ? std::string() : c.Ids.front(), req.command());
      break;
    }
    case 4: {
      driver::Debug req;
      if (decode(bytes, req)) answer({400, std::string(req.data()), common::Value()});
      break;
    }
    case 5: {
      driver::HttpProxyRequest req;
      if (!decode(bytes, req)) break;
      contract::HeaderMap headers;
      if (!req.headers().empty()) {
        if (common::Error e = common::json::Unmarshal(req.headers(), headers)) {
          answer({400, "httpProxy流错误:" + e.Text(), common::Value()});
          break;
        }
      }
      answer({200, "", common::Value(req.data())});
      break;
    }
  }
  return 0;
}
