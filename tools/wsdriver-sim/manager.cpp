#include "manager.h"

#include <thread>

#include <algorithm>

#include "common/json.h"

namespace sim {

using common::json::Writer;

namespace {

// Writes `text` as embedded JSON when it is a JSON document, as a string otherwise.
void writeJsonOrString(Writer& w, const std::string& text) {
  auto parsed = common::json::Parse(text);
  if (parsed.err) {
    w.WriteString(text);
  } else if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) {
    std::string compact;
    (void)common::json::MarshalTo(compact, parsed.value);  // parsed JSON holds only writable numbers
    w.WriteRaw(compact);
  } else {
    w.WriteRaw(text);
  }
}

// These overloads let the serve template fetch the payload without knowing the message type: some
// results carry it in message(), others in data(). A new stream type needs its own overload here.
const std::string& envelopeOf(const driver::SchemaResult& r) { return r.message(); }
const std::string& envelopeOf(const driver::StartResult& r) { return r.message(); }
const std::string& envelopeOf(const driver::RunResult& r) { return r.message(); }
const std::string& envelopeOf(const driver::BatchRunResult& r) { return r.message(); }
const std::string& envelopeOf(const driver::Debug& r) { return r.data(); }
const std::string& envelopeOf(const driver::HttpProxyResult& r) { return r.data(); }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Turns each pair of digits into one byte: "4a6F" gives 4*16+10=74 and 6*16+15=111, that is "Jo".
// Odd length or a single non-hex character returns the whole input unchanged, never a half-decoded
// prefix.
std::string HexDecode(const std::string& s) {
  if (s.size() % 2 != 0) return s;
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexVal(s[i]), lo = hexVal(s[i + 1]);
    if (hi < 0 || lo < 0) return s;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// One open stream, shared between the handler running serve and threads calling Send. The
// shared_ptr lets a sender keep the slot after the handler has removed it from slots_; alive then
// tells it that the stream is gone.
struct Manager::Slot {
  std::string method;
  // Owned by gRPC and valid only until the handler returns, so use it only while the slot is in
  // slots_ and mu_ is held.
  grpc::ServerContext* ctx = nullptr;
  std::function<bool(const google::protobuf::Message&)> write;
  // Allows one write at a time, as gRPC requires for a stream, and guards alive. It is separate
  // from mu_ so that a blocked write doesn't stall the rest of the manager.
  std::mutex writeMu;
  bool alive = true;
};

Manager::Manager() : Manager(Options{}) {}
// health_ reads opts_, not the moved-from argument; this relies on opts_ being declared before
// health_ in the class.
Manager::Manager(Options o) : opts_(std::move(o)), health_(opts_.health) {}
Manager::~Manager() = default;

void Manager::SetObserver(std::function<void(const std::string&)> f) {
  std::lock_guard lk(mu_);
  observer_ = std::move(f);
}

// Copies the observer under the lock and calls it outside, so the observer may call methods that
// take the non-recursive mu_. Handlers run on several threads, so it can be called concurrently,
// and a replaced observer may still get a line already under way.
void Manager::emit(const std::string& line) const {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lk(mu_);
    f = observer_;
  }
  if (f) f(line);
}

void Manager::SetHealth(Status s, std::vector<driver::Error> errors) {
  std::lock_guard lk(mu_);
  health_ = s;
  healthErrors_ = std::move(errors);
}

int Manager::HealthCalls() const {
  std::lock_guard lk(mu_);
  return healthCalls_;
}

void Manager::SetReply(const std::string& method, driver::Response r) {
  std::lock_guard lk(mu_);
  replies_[method] = std::move(r);
}

// A reply set through SetReply wins over whatever the handler worked out; `def` is used only when
// none is set.
driver::Response Manager::reply(const std::string& method, driver::Response def) const {
  std::lock_guard lk(mu_);
  auto it = replies_.find(method);
  return it == replies_.end() ? def : it->second;
}

int Manager::OpenStreams() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(slots_.size());
}

int Manager::OpenStreams(const std::string& method) const {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [&](auto& s) { return s->method == method; }));
}

// Waits for exactly n streams, not at least n; a timeout returns false.
bool Manager::WaitStreams(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return static_cast<int>(slots_.size()) == n; });
}

bool Manager::WaitStream(const std::string& method, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return std::any_of(slots_.begin(), slots_.end(), [&](auto& s) { return s->method == method; });
  });
}

void Manager::CloseStreams(const std::string& method) {
  std::lock_guard lk(mu_);
  for (auto& s : slots_) {
    // Cancelling only makes the handler's Read fail; the slot leaves slots_ a little later, when
    // serve finishes. Holding mu_ keeps ctx valid, since serve must take mu_ to remove the slot
    // before it returns.
    if (s->method == method) s->ctx->TryCancel();
  }
}

std::map<std::string, std::string> Manager::LastMetadata() const {
  std::lock_guard lk(mu_);
  return lastMetadata_;
}

bool Manager::Send(const std::string& method, const google::protobuf::Message& m) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    // New slots are appended, so searching backwards finds the latest stream of this method.
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
      if ((*it)->method == method) {
        slot = *it;
        break;
      }
    }
  }
  if (!slot) return false;
  // mu_ is already released here, so the stream may have ended since the lookup. Checking alive
  // under writeMu settles that: serve clears it under the same lock before returning.
  std::lock_guard lk(slot->writeMu);
  return slot->alive && slot->write(m);
}

std::optional<Manager::Result> Manager::WaitResult(const std::string& request,
                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  std::optional<Result> found;
  // The predicate scans from the oldest result, so a repeated request id yields the first answer.
  // It also runs before any waiting, so an answer that is already stored returns at once; on
  // timeout `found` stays empty.
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& r : results_) {
      if (r.request == request) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Manager::Result> Manager::Results() const {
  std::lock_guard lk(mu_);
  return results_;
}

std::vector<Manager::Call> Manager::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

bool Manager::WaitCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
}

template <class W, class R>
grpc::Status Manager::serve(const char* method, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw) {
  if (opts_.missing.count(method)) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string("unknown method ") + method);
  }
  auto slot = std::make_shared<Slot>();
  slot->method = method;
  slot->ctx = ctx;
  slot->write = [rw](const google::protobuf::Message& m) { return rw->Write(static_cast<const W&>(m)); };

  std::map<std::string, std::string> md;
  for (const auto& [k, v] : ctx->client_metadata())
    md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
  {
    std::string line;
    Writer w(line);
    w.BeginObject();
    w.Key("type");
    w.WriteString("stream");
    w.Key("stream");
    w.WriteString(method);
    w.Key("state");
    w.WriteString("open");
    w.Key("metadata");
    w.BeginObject();
    for (const char* k : {"serviceid", "projectid", "driverid", "drivername"}) {
      auto it = md.find(k);
      w.Key(k);
      w.WriteString(it == md.end() ? "" : HexDecode(it->second));
    }
    w.EndObject();
    w.EndObject();
    emit(line);
    {
      std::lock_guard lk(mu_);
      slots_.push_back(slot);
      lastMetadata_ = md;
    }
    cv_.notify_all();
  }

  R res;
  while (rw->Read(&res)) {
    Result r{method, res.request(), envelopeOf(res)};
    std::string line;
    Writer w(line);
    w.BeginObject();
    w.Key("type");
    w.WriteString("result");
    w.Key("stream");
    w.WriteString(method);
    w.Key("request");
    w.WriteString(r.request);
    w.Key("envelope");
    writeJsonOrString(w, r.envelope);
    w.EndObject();
    {
      std::lock_guard lk(mu_);
      results_.push_back(std::move(r));
    }
    cv_.notify_all();
    emit(line);
  }
  while (opts_.holdStreams && !ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  {
    std::lock_guard lk(slot->writeMu);
    slot->alive = false;
  }
  {
    std::lock_guard lk(mu_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
  }
  cv_.notify_all();
  emit(std::string(R"({"type":"stream","stream":")") + method + R"(","state":"closed"})");
  return grpc::Status::OK;
}

grpc::Status Manager::HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest*,
                                  driver::HealthCheckResponse* resp) {
  std::lock_guard lk(mu_);
  ++healthCalls_;
  resp->set_status(health_);
  for (const auto& e : healthErrors_) *resp->add_errors() = e;
  return grpc::Status::OK;
}

// Stores the call before emitting, so an observer that reads Calls() finds it there. WaitCalls may
// return before the line is emitted.
void Manager::recordCall(Call c, std::string line) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  cv_.notify_all();
  emit(line);
}

namespace {
std::string requestLine(const char* type, const driver::Request& req) {
  std::string line;
  Writer w(line);
  w.BeginObject();
  w.Key("type");
  w.WriteString(type);
  w.Key("project");
  w.WriteString(req.project());
  w.Key("data");
  writeJsonOrString(w, req.data());
  w.EndObject();
  return line;
}
driver::Response okResponse(std::string result = {}) {
  driver::Response r;
  r.set_status(true);
  r.set_code(200);
  r.set_result(std::move(result));
  return r;
}
}  // namespace

grpc::Status Manager::Event(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) {
  recordCall({"Event", req->project(), req->data()}, requestLine("event", *req));
  *resp = reply("Event", okResponse());
  return grpc::Status::OK;
}

grpc::Status Manager::CommandLog(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) {
  recordCall({"CommandLog", req->project(), req->data()}, requestLine("commandLog", *req));
  *resp = reply("CommandLog", okResponse());
  return grpc::Status::OK;
}

grpc::Status Manager::UpdateTableData(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) {
  recordCall({"UpdateTableData", req->project(), req->data()}, requestLine("updateTableData", *req));
  *resp = reply("UpdateTableData", okResponse("{}"));
  return grpc::Status::OK;
}

grpc::Status Manager::FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req, driver::Response* resp) {
  const common::Value* rec = nullptr;
  if (opts_.records.IsMap()) {
    rec = opts_.records.Find(req->tableid() + "/" + req->tabledataid());
    if (rec == nullptr) rec = opts_.records.Find(req->tabledataid());
  }
  driver::Response def;
  if (rec != nullptr) {
    std::string text;
    (void)common::json::MarshalTo(text, *rec);  // read from a JSON file: only writable numbers
    def = okResponse(std::move(text));
  } else {
    def.set_status(false);
    def.set_code(404);
    def.set_info("记录不存在");
  }
  std::string line;
  Writer w(line);
  w.BeginObject();
  w.Key("type");
  w.WriteString("findTableData");
  w.Key("projectId");
  w.WriteString(req->projectid());
  w.Key("service");
  w.WriteString(req->service());
  w.Key("driverId");
  w.WriteString(req->driverid());
  w.Key("tableId");
  w.WriteString(req->tableid());
  w.Key("tableDataId");
  w.WriteString(req->tabledataid());
  w.Key("found");
  w.WriteBool(rec != nullptr);
  w.EndObject();
  recordCall({"FindTableData", req->projectid(), req->tableid() + "/" + req->tabledataid()}, line);
  *resp = reply("FindTableData", def);
  return grpc::Status::OK;
}

grpc::Status Manager::SchemaStream(grpc::ServerContext* c,
                                   grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* s) {
  return serve("SchemaStream", c, s);
}
grpc::Status Manager::StartStream(grpc::ServerContext* c,
                                  grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* s) {
  return serve("StartStream", c, s);
}
grpc::Status Manager::RunStream(grpc::ServerContext* c,
                                grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* s) {
  return serve("RunStream", c, s);
}
// Has the same message types as RunStream; only the method name keeps their slots and results
// apart.
grpc::Status Manager::WriteTagStream(grpc::ServerContext* c,
                                     grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* s) {
  return serve("WriteTagStream", c, s);
}
grpc::Status Manager::BatchRunStream(grpc::ServerContext* c,
                                     grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* s) {
  return serve("BatchRunStream", c, s);
}
grpc::Status Manager::DebugStream(grpc::ServerContext* c, grpc::ServerReaderWriter<driver::Debug, driver::Debug>* s) {
  return serve("DebugStream", c, s);
}
grpc::Status Manager::HttpProxyStream(grpc::ServerContext* c,
                                      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* s) {
  return serve("HttpProxyStream", c, s);
}

Server::Server(Manager& m, const std::string& address, int maxMessageBytes) {
  grpc::ServerBuilder b;
  // port_ is filled in when the server starts, which gives the real port when the address asks for
  // port 0.
  b.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(&m);
  b.SetMaxReceiveMessageSize(maxMessageBytes);
  b.SetMaxSendMessageSize(maxMessageBytes);
  server_ = b.BuildAndStart();
  if (!server_) port_ = 0;
}

Server::~Server() { Shutdown(); }

void Server::Shutdown() {
  if (!server_) return;
  // A deadline of now cancels open calls instead of waiting for them, which ends blocked reads and
  // the holdStreams loop so that Wait can return.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // Makes a second Shutdown, such as the destructor's, do nothing, and ok() false.
  server_.reset();
}

}  // namespace sim
