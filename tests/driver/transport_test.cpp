// The WebSocket transport against peers that misbehave: text that is not UTF-8, handshakes without an
// answer, closing handshakes the server never finishes, control characters in the handshake, secrets
// in log lines and certificates that fail.
#include <gmock/gmock.h>

#include <cstring>
#include <future>
#include <thread>

#include "driver/ws_conn_frames.h"
#include "support.h"

namespace drvtest {
namespace {

using driver::kConnected;

// The bytes are C4 E3 BA C3. C4 opens a two-byte sequence in UTF-8, but E3 is no continuation
// byte, so a strict UTF-8 check fails at the second byte.
const std::string kGbk = "\xc4\xe3\xba\xc3";  // "你好" in GBK: not UTF-8

template <typename Pred>
bool waitUntil(Pred done, std::chrono::milliseconds timeout = 5s) {
  return testsupport::WaitFor(done, timeout, 2ms);
}

// ---- text frames -------------------------------------------------------------------------------------

// Runs `stream` through a scanner in pieces of `step` bytes and returns the bytes as the library sees
// them and the message types noted.
std::pair<std::string, std::vector<int>> scanInPieces(std::string stream, size_t step) {
  // One scanner serves the whole stream, because a frame header or the HTTP head may begin in one
  // piece and end in the next. scan() changes the bytes in place, which is why `stream` is taken
  // by value and handed back.
  driver::InboundFrameScanner sc;
  for (size_t i = 0; i < stream.size(); i += step) {
    // The last piece may be shorter: 10 bytes in steps of 3 give pieces of 3, 3, 3 and 1.
    sc.scan(reinterpret_cast<uint8_t*>(stream.data() + i), std::min(step, stream.size() - i));
  }
  // takeMessageType() hands out the noted types one by one, oldest first, and 0 once none is left,
  // which ends the loop.
  std::vector<int> types;
  while (int t = sc.takeMessageType()) types.push_back(t);
  return {stream, types};
}

TEST(InboundFrameScanner, TextMessagesBecomeBinaryWhereverTheReadsSplitTheStream) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  const std::string big(70000, 't');  // 64-bit length
  const std::string mid(300, 'm');    // 16-bit length
  // Covers each length form and a text message in three fragments with a ping after the first. The
  // last of them is an empty final frame, so the end of a message must be recognised without
  // payload.
  const std::string in = head + ServerFrame(1, kGbk) + ServerFrame(2, "b") + ServerFrame(1, "ab", false) +
                         ServerFrame(9, "ping") + ServerFrame(0, mid, false) + ServerFrame(0, "", true) +
                         ServerFrame(1, big) + ServerFrame(8, "\x03\xe8");
  // Only the opcode of a frame that starts a text message turns from 1 to 2. Continuations, the
  // ping, the close frame, the lengths and the HTTP head must come through byte for byte.
  const std::string want = head + ServerFrame(2, kGbk) + ServerFrame(2, "b") + ServerFrame(2, "ab", false) +
                           ServerFrame(9, "ping") + ServerFrame(0, mid, false) + ServerFrame(0, "", true) +
                           ServerFrame(2, big) + ServerFrame(8, "\x03\xe8");
  // The full size gives everything in one read; step 1 cuts inside each header and length field;
  // the others shift the cuts to varying places.
  for (size_t step : {in.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1000}}) {
    auto [out, types] = scanInPieces(in, step);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of more than 70000
    // bytes.
    EXPECT_TRUE(out == want) << "step " << step;
    // The types are those the server sent, before the rewrite. The fragmented message counts once,
    // and the ping and close frame are not noted.
    EXPECT_EQ(types, (std::vector<int>{1, 2, 1, 1})) << "step " << step;
  }
}

TEST(InboundFrameScanner, StandsAsideWhenTheUpgradeIsRefused) {
  // A refusal's body is not frames, even when it looks like one.
  const std::string in = "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\n" + ServerFrame(1, "abcd");
  // The body is a complete text frame: two header bytes and "abcd" make the 6 bytes of
  // Content-Length. Were it scanned as a frame, its first byte would change and a type would be
  // noted.
  auto [out, types] = scanInPieces(in, 5);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(types.empty());
}

// Runs `stream` through a frame reader in pieces of `step` bytes, keeping what it leaves as the
// connection does, and names the events: "text:…", "binary:…", "ping:…", "pong:…", "close:CODE:…",
// "fault:N" (the FrameFault's value; nothing is read after it).
std::vector<std::string> readInPieces(const std::string& stream, size_t step, uint64_t max = 1 << 20) {
  using Event = driver::InboundFrameReader::Event;
  driver::InboundFrameReader r(max);
  std::string buf;
  std::vector<std::string> out;
  size_t fed = 0;
  for (;;) {
    const auto* begin = reinterpret_cast<const uint8_t*>(buf.data());
    const uint8_t* p = begin;
    const Event ev = r.next(p, begin + buf.size());
    buf.erase(0, static_cast<size_t>(p - begin));
    switch (ev) {
      case Event::Message:
        out.push_back((r.messageType() == 1 ? "text:" : "binary:") +
                      std::string(r.message().begin(), r.message().end()));
        r.message().clear();
        break;
      case Event::Ping:
        out.push_back("ping:" + r.control());
        break;
      case Event::Pong:
        out.push_back("pong:" + r.control());
        break;
      case Event::Close:
        out.push_back("close:" + std::to_string(r.closeCode()) + ":" + r.control());
        break;
      case Event::Fault:
        out.push_back("fault:" + std::to_string(static_cast<int>(r.fault())));
        return out;
      case Event::More:
        if (fed == stream.size()) return out;
        buf += stream.substr(fed, step);
        fed = std::min(stream.size(), fed + step);
        break;
    }
  }
}

TEST(InboundFrameReader, MessagesAndControlFramesWhereverTheReadsSplitTheStream) {
  const std::string mid(300, 'm'), big(70000, 'b');
  const std::string in = ServerFrame(1, kGbk) + ServerFrame(2, mid) + ServerFrame(1, "ab", false) +
                         ServerFrame(9, "p") + ServerFrame(0, "", false) + ServerFrame(0, "cd", true) +
                         ServerFrame(1, "") + ServerFrame(2, "", false) + ServerFrame(0, "x") + ServerFrame(2, big) +
                         ServerFrame(10, "q") + ServerFrame(8, "") +
                         ServerFrame(8,
                                     "\x03\xe8"
                                     "bye");
  const std::vector<std::string> want{"text:" + kGbk, "binary:" + mid, "ping:p", "text:abcd", "text:",
                                      "binary:x",     "binary:" + big, "pong:q", "close:0:",  "close:1000:bye"};
  for (size_t step : {in.size(), size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{4096}}) {
    EXPECT_EQ(readInPieces(in, step), want) << "step " << step;
  }
}

TEST(InboundFrameReader, FramesAServerMustNotSendFailTheConnection) {
  using F = driver::FrameFault;
  auto fault = [](F f) { return "fault:" + std::to_string(static_cast<int>(f)); };
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const std::string masked = std::string("\x82\x81", 2) + "KEYS" + "x";
  const std::vector<Case> cases{
      {"masked", ServerFrame(2, "ok") + masked, {"binary:ok", fault(F::BadMaskedFrame)}},
      {"reserved opcode", ServerFrame(3, "x"), {fault(F::BadOpcode)}},
      {"reserved control opcode", ServerFrame(11, ""), {fault(F::BadOpcode)}},
      {"new message inside a fragmented one",
       ServerFrame(1, "a", false) + ServerFrame(2, "b"),
       {fault(F::BadDataFrame)}},
      {"continuation without a message", ServerFrame(0, "a"), {fault(F::BadContinuation)}},
      {"reserved bit", "\xc1\x01x", {fault(F::BadReservedBits)}},
      {"fragmented ping", ServerFrame(9, "p", false), {fault(F::BadControlFragment)}},
      {"long ping", ServerFrame(9, std::string(126, 'p')), {fault(F::BadControlSize)}},
      {"length not in its shortest form", std::string("\x82\x7e\x00\x05", 4) + "hello", {fault(F::BadSize)}},
      {"64-bit length below 65536", std::string("\x82\x7f\0\0\0\0\0\0\x01\0", 10), {fault(F::BadSize)}},
      {"too big", ServerFrame(2, std::string(65, 'x')), {fault(F::MessageTooBig)}},
      {"too big in fragments",
       ServerFrame(2, std::string(40, 'x'), false) + ServerFrame(0, std::string(40, 'y')),
       {fault(F::MessageTooBig)}},
      {"exactly the largest", ServerFrame(2, std::string(64, 'x')), {"binary:" + std::string(64, 'x')}},
      {"close of one byte", ServerFrame(8, "\x03"), {fault(F::BadCloseSize)}},
      {"close code 1005", ServerFrame(8, "\x03\xed"), {fault(F::BadCloseCode)}},
      {"close code 999", ServerFrame(8, "\x03\xe7"), {fault(F::BadCloseCode)}},
      {"close code 3000", ServerFrame(8, "\x0b\xb8"), {"close:3000:"}},
      {"close reason not UTF-8", ServerFrame(8, "\x03\xe8\xff"), {fault(F::BadClosePayload)}},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.stream.size(), size_t{1}}) EXPECT_EQ(readInPieces(c.stream, step, 64), c.want) << c.name;
  }
}

// A raw server that accepts the upgrade and then writes `bytes` (the 101 answer and the first bytes in
// one write when `withAnswer`).
class RawPeerTest : public DriverTest {
 protected:
  // Takes the next connection through the upgrade. The request has to be read first, as the 101
  // answer is made from it. Returns null when no connection or no request arrives in time, so
  // callers assert on the result.
  std::unique_ptr<RawConn> acceptRaw(RawServer& server, std::string_view extra = {}) {
    auto rc = server.waitConn();
    if (!rc) return nullptr;
    std::string req = rc->readRequest();
    if (req.empty()) return nullptr;
    rc->acceptUpgrade(req, extra);
    return rc;
  }
};

TEST_F(RawPeerTest, TextThatIsNotUtf8ReachesTheParseScriptLikeBinary) {
  RawServer server;
  std::mutex mu;
  std::vector<std::string> got;
  parse->call = [&](scriptlib::ScriptClient*, const std::vector<Value>& a) -> Result<Value> {
    std::lock_guard l(mu);
    got.push_back(bytesText(a.at(0)));
    return {};
  };
  auto& d = makeDriver();
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({{.url = server.url()}})));
  // The first frame travels with the 101 answer; the rest byte by byte, with a ping between the
  // fragments of a text message.
  auto rc = acceptRaw(server, ServerFrame(1, kGbk));
  ASSERT_TRUE(rc);
  const std::string rest = ServerFrame(1, "\xff\xfe", false) + ServerFrame(9, "p") + ServerFrame(0, "\x80", true) +
                           ServerFrame(2, kGbk) + ServerFrame(1, std::string(200, '\xc4')) + ServerFrame(1, "ok");
  for (char c : rest) rc->write(std::string_view(&c, 1));
  auto pong = rc->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "p");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard l(mu);
    return got.size() >= 5;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(got, (std::vector<std::string>{kGbk, "\xff\xfe\x80", kGbk, std::string(200, '\xc4'), "ok"}));
  }
  std::vector<std::string> types;
  for (const auto& line : logs.find("接收到数据, messageType ="))
    types.push_back(line.msg.substr(line.msg.find("messageType")));
  ASSERT_EQ(types.size(), 5u);
  EXPECT_EQ(types[0], "messageType = 1, data = [196 227 186 195]");
  EXPECT_EQ(types[1].substr(0, 16), "messageType = 1,");
  EXPECT_EQ(types[2], "messageType = 2, data = [196 227 186 195]");
  EXPECT_EQ(types[4], "messageType = 1, data = [111 107]");
  EXPECT_EQ(logs.count("数据处理: 表=t1,地址=127.0.0.1:" + std::to_string(server.port()) + ". 接收到数据, ok"), 1u)
      << "a text message keeps its text log form";
  EXPECT_EQ(logs.count("接收数据失败"), 0u);
  EXPECT_EQ(d.ClientForTest("t1")->state(), kConnected);
  EXPECT_FALSE(rc->readFrame(100ms)) << "no close frame";
}

TEST_F(DriverTest, TextThatIsNotUtf8OverTls) {
  Cert cert = MakeSelfSigned({}, {"127.0.0.1"});
  TestServer server({.tls = true, .certPem = cert.certPem, .keyPem = cert.keyPem});
  auto o = options();
  o.dial.tls.extraCaPem = cert.certPem;
  drv = std::make_unique<driver::TcpClientDriver>(o);
  startConnected({{.url = server.url()}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  sc->send(1, kGbk);
  // A second message shows that the connection outlived the invalid text.
  sc->send(1, "plain");
  ASSERT_TRUE(waitUntil([&] { return parse->seen().size() >= 2; }));
  auto seen = parse->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(bytesText(seen[0].at(0)), kGbk);
  EXPECT_EQ(bytesText(seen[1].at(0)), "plain");
  EXPECT_EQ(logs.count("接收数据失败"), 0u);
}

// ---- opening handshake -------------------------------------------------------------------------------

TEST_F(RawPeerTest, HandshakeWithoutAnAnswerLogsTheErrorItself) {
  struct Case {
    const char* name;
    std::string answer;  // written after the request was read; then the connection is closed
    const char* logged;
  };
  // An empty answer is a plain end of file, while a head cut off midway is an unexpected one. The
  // garbage ends with a blank line, so it is a complete head that fails to parse. Only the status
  // 200 case is a valid response, and so has a code and a body to log.
  const std::vector<Case> cases{
      {"closed", "", "第 1 次连接服务器失败, websocket: handshake: end of file"},
      {"cut short", "HTTP/1.1 101 Switching", "第 1 次连接服务器失败, websocket: handshake: unexpected end of file"},
      {"garbage", "hello there\r\n\r\n", "第 1 次连接服务器失败, websocket: handshake: malformed HTTP response: "},
      {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       "第 1 次连接服务器失败, code = 200, message = hi, websocket: bad handshake"},
  };
  for (const auto& c : cases) {
    RawServer server;
    // A fresh capture for each case keeps the lines of earlier cases out of the searches below.
    LogCapture caseLogs;
    drv.reset();
    auto& d = makeDriver();
    ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({{.url = server.url()}})));
    auto rc = server.waitConn();
    ASSERT_TRUE(rc) << c.name;
    // The request is read before the socket is closed: closing with unread data can send a TCP
    // reset, and the client would then log a reset rather than an end of file.
    ASSERT_FALSE(rc->readRequest().empty()) << c.name;
    rc->write(c.answer);
    rc->close();
    ASSERT_TRUE(caseLogs.waitFor("第 1 次连接服务器失败")) << c.name;
    auto line = caseLogs.find("第 1 次连接服务器失败").at(0).msg;
    EXPECT_NE(line.find(c.logged), std::string::npos) << c.name << ": " << line;
    // Without a valid response there is no status, so the line must not carry a code.
    if (std::string_view(c.name) != "status 200") {
      EXPECT_EQ(line.find("code ="), std::string::npos) << line;
    }
    EXPECT_FALSE(d.Stop(common::Context(), app));
  }
}

TEST_F(DriverTest, HandshakeLimitIsLoggedAsATimeout) {
  TestServer server({.mode = Mode::Silent});
  auto o = options();
  // Kept short so that the first attempt runs into the limit quickly. The whole line is compared,
  // so the error must read as a time-out and not as a closed connection.
  o.dial.handshakeTimeout = 300ms;
  drv = std::make_unique<driver::TcpClientDriver>(o);
  ASSERT_FALSE(drv->Start(common::Context(), app, instanceJson({{.url = server.url()}})));
  ASSERT_TRUE(logs.waitFor("第 1 次连接服务器失败"));
  EXPECT_EQ(logs.find("第 1 次连接服务器失败").at(0).msg,
            "客户端: 表=t1,地址=" + server.url() + ". 第 1 次连接服务器失败, websocket: handshake: i/o timeout");
}

// ---- closing handshake ---------------------------------------------------------------------------------

// The server answers or starts the closing handshake and then keeps its socket open: the client
// closes it within a few seconds and reconnects. The handshake limit is long here, so it is not what
// ends the wait.
// A refused upgrade gives its status and the first 1,024 bytes of its body even when the body cannot
// be read whole (too large, never ending); a body that ends before them is a read failure.
TEST_F(RawPeerTest, RefusalsKeepTheirStatusWhateverTheirBody) {
  const std::string kb(1024, 'b');
  struct Case {
    const char* name;
    std::string answer;  // then the server closes
    const char* readFailure;
    std::string message;
  } cases[] = {
      {"short body, then closed", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\nshort", "unexpected EOF", ""},
      {"a body of 50 MiB", "HTTP/1.1 403 Forbidden\r\nContent-Length: 52428800\r\n\r\n" + kb + "more", nullptr, kb},
      {"a chunked body that never ends",
       "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + kb.substr(0, 512) + "\r\n300\r\n" +
           std::string(768, 'c'),
       nullptr, kb.substr(0, 512) + std::string(512, 'c')},
      {"a whole short body", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope", nullptr, "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    LogCapture caseLogs;
    auto& d = makeDriver();
    ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({{.url = server.url()}})));
    auto rc = server.waitConn();
    ASSERT_TRUE(rc);
    ASSERT_FALSE(rc->readRequest().empty());
    rc->write(c.answer);
    rc->close();
    ASSERT_TRUE(caseLogs.waitFor("第 1 次连接服务器失败, code = "));
    const std::string status = c.answer.substr(9, 3);
    EXPECT_EQ(caseLogs.count("第 1 次连接服务器失败, code = " + status + ", message = " + c.message +
                             ", websocket: bad handshake"),
              1u);
    EXPECT_EQ(caseLogs.count("第 1 次连接服务器失败, 读取响应内容失败, "), c.readFailure ? 1u : 0u);
    if (c.readFailure) {
      EXPECT_EQ(caseLogs.count(std::string("读取响应内容失败, ") + c.readFailure), 1u);
    }
    EXPECT_FALSE(d.Stop(common::Context(), app));
  }
}

TEST_F(RawPeerTest, ClosingHandshakeEndsEvenWhenTheServerNeverCloses) {
  struct Case {
    const char* name;
    std::string frame;  // sent by the server
    int answerCode;     // of the client's close frame
    const char* readError;
  };
  const std::vector<Case> cases{
      {"server close 1000", ServerFrame(8, std::string("\x03\xe8", 2) + "bye"), 1000,
       "接收数据失败, websocket: close 1000 (normal): bye"},
      {"message too big", ServerFrame(2, std::string(100, 'x')), 1009, "接收数据失败, "},
  };
  for (const auto& c : cases) {
    RawServer server;
    LogCapture caseLogs;
    drv.reset();
    auto o = options();
    o.dial.handshakeTimeout = 60s;
    o.dial.maxMessageSize = 64;
    drv = std::make_unique<driver::TcpClientDriver>(o);
    ASSERT_FALSE(drv->Start(common::Context(), app, instanceJson({{.url = server.url()}})));
    auto rc = acceptRaw(server);
    ASSERT_TRUE(rc) << c.name;
    ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), kConnected)) << c.name;
    rc->write(c.frame);
    auto answer = rc->readFrame();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->opcode, 8) << c.name;
    ASSERT_GE(answer->payload.size(), 2u) << c.name;
    EXPECT_EQ((uint8_t(answer->payload[0]) << 8) | uint8_t(answer->payload[1]), c.answerCode) << c.name;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(rc->waitClosed(20s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << c.name;  // generous: the limit is 3 s
    EXPECT_TRUE(caseLogs.waitFor(c.readError)) << c.name;
    EXPECT_TRUE(caseLogs.waitFor("停止接收数据")) << c.name;
    EXPECT_TRUE(acceptRaw(server)) << c.name << ": reconnected";
    EXPECT_FALSE(drv->Stop(common::Context(), app));
  }
}

// Frames the server must not send, and close frames: each is answered with a close frame, and the
// read fails with the WebSocket library's own text for it; the client reconnects.
TEST_F(RawPeerTest, FaultsAndCloseFramesAreAnsweredAndLogged) {
  struct Case {
    const char* name;
    std::string frame;
    int answerCode;
    const char* logged;  // after "接收数据失败, "
  };
  const std::vector<Case> cases{
      {"masked", std::string("\x82\x81", 2) + "KEYSx", 1002, ": The WebSocket frame was masked"},
      {"reserved opcode", ServerFrame(3, "x"), 1002, ": The WebSocket frame contained an illegal opcode"},
      {"bad close code", ServerFrame(8, "\x03\xed"), 1002, ": The WebSocket close frame reason code was invalid"},
      {"close without code", ServerFrame(8, ""), 1000, "websocket: close 1005 (no status)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    LogCapture caseLogs;
    auto& d = makeDriver();
    ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({{.url = server.url()}})));
    auto rc = acceptRaw(server);
    ASSERT_TRUE(rc);
    ASSERT_TRUE(waitState(*d.ClientForTest("t1"), kConnected));
    rc->write(ServerFrame(1, "before") + c.frame);
    auto answer = rc->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, 8);
    ASSERT_EQ(answer->payload.size(), 2u);
    EXPECT_EQ((uint8_t(answer->payload[0]) << 8) | uint8_t(answer->payload[1]), c.answerCode);
    rc->close();
    ASSERT_TRUE(caseLogs.waitFor("接收数据失败"));
    const std::string line = caseLogs.find("接收数据失败").at(0).msg;
    EXPECT_NE(line.find(std::string("接收数据失败, ") + (c.answerCode == 1000 ? "" : "read tcp 127.0.0.1:")),
              std::string::npos)
        << line;
    EXPECT_EQ(line.substr(line.size() - std::strlen(c.logged)), c.logged) << line;
    EXPECT_EQ(caseLogs.count("与服务器的连接已断开, 1005,  "), c.answerCode == 1000 ? 1u : 0u);
    ASSERT_EQ(parse->seen().size(), 1u) << "the frame before it was parsed";
    EXPECT_EQ(bytesText(parse->seen()[0].at(0)), "before");
    EXPECT_TRUE(acceptRaw(server)) << "reconnected";
    EXPECT_FALSE(d.Stop(common::Context(), app));
    std::lock_guard l(parse->mu);
    parse->args.clear();
  }
}

// Messages that are already received when one is handled have their points written together with
// it, in order, each with its own result; the points of the last ones before a close frame are
// written before the connection ends.
TEST_F(RawPeerTest, PointsOfWaitingMessagesAreWrittenTogetherInOrder) {
  logger::SetLevel(logger::kInfoLevel);  // with debug lines each frame's points are written apart
  RawServer server;
  parse->call = [](scriptlib::ScriptClient*, const std::vector<Value>& a) -> Result<Value> {
    auto v = common::json::Parse(R"([{"id":"c1","values":{"A":)" + bytesText(a.at(0)) + "}}]");
    common::json::NumbersToDouble(v.value);
    return {v.value, {}};
  };
  auto& d = makeDriver();
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({{.url = server.url()}})));
  auto rc = acceptRaw(server);
  ASSERT_TRUE(rc);
  ASSERT_TRUE(waitState(*d.ClientForTest("t1"), kConnected));
  const int n = 200;
  std::string burst;
  for (int i = 0; i < n; ++i) burst += ServerFrame(1, std::to_string(i));
  rc->write(burst + ServerFrame(8, "\x03\xe8"));
  ASSERT_TRUE(rc->readFrame(20s)) << "the close answer";
  rc->close();
  ASSERT_TRUE(logs.waitFor("停止接收数据"));
  auto pts = app.points();
  ASSERT_EQ(pts.size(), size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(pts[i].Fields.at(0).Value, Value(double(i))) << i;
  const auto batches = app.batches();
  EXPECT_LT(batches.size(), size_t(n)) << "frames that were waiting share a write";
  for (size_t b : batches) EXPECT_LE(b, 64u);
  EXPECT_FALSE(d.Stop(common::Context(), app));
}

// A stop while the receive loop waits for the server's next frame wakes it at once.
TEST_F(RawPeerTest, StopWakesAReceiveLoopWaitingForFrames) {
  RawServer server;
  auto& d = makeDriver();
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({{.url = server.url()}})));
  auto rc = acceptRaw(server);
  ASSERT_TRUE(rc);
  ASSERT_TRUE(logs.waitFor("开始接收客户端数据"));
  EXPECT_FALSE(d.Stop(common::Context(), app));
  EXPECT_TRUE(rc->waitClosed(2s));
  EXPECT_TRUE(logs.waitFor("停止接收数据", 1, 2s));
  EXPECT_FALSE(rc->readFrame(50ms)) << "no close frame";
}

// A device server that stops reading: the write that can make no progress fails after the stall
// limit, the connection with it, the waiting commands are answered, and the client reconnects.
TEST_F(RawPeerTest, AWriteThatStallsFailsTheConnection) {
  RawServer server;
  auto o = options();
  o.dial.writeStallTimeout = 300ms;
  drv = std::make_unique<driver::TcpClientDriver>(o);
  cmd->command = [](scriptlib::ScriptClient*, const std::vector<Value>&) -> Result<scriptlib::SendData> {
    return {sendData(2, std::string(1 << 20, 'x')), {}};
  };
  ASSERT_FALSE(drv->Start(common::Context(), app, instanceJson({{.url = server.url()}})));
  auto rc = acceptRaw(server);  // and never reads again
  ASSERT_TRUE(rc);
  ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), kConnected));
  const char* body = R"({"name":"n","ops":[{"messageType":2,"value":"v"}]})";
  std::vector<std::future<Result<Value>>> runs;
  for (int i = 0; i < 40; ++i)  // far more than the socket buffers hold
    runs.push_back(std::async(std::launch::async, [&, i] {
      return drv->Run(common::Context(), app, commandRequest("t1", "d1", body, "sn" + std::to_string(i)));
    }));
  size_t stalled = 0;
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(testsupport::Scaled(20s)), std::future_status::ready);
    auto res = r.get();
    stalled += res.err && res.err.Text().find(": i/o timeout") != std::string::npos;
  }
  EXPECT_GE(stalled, 1u);  // the write that stalled, and those queued behind it on the dead connection
  EXPECT_TRUE(logs.waitFor("停止接收数据"));
  EXPECT_TRUE(acceptRaw(server)) << "reconnected";
}

// Without a stall limit the command's own deadline bounds a write to a server that stopped reading:
// the manager's handler is answered when the deadline passes, a command queued behind it is answered
// without running its script, and the cut write fails the connection.
TEST_F(RawPeerTest, ACommandsDeadlineEndsItsWaitOnAServerThatStoppedReading) {
  RawServer server;
  auto o = options();
  o.dial.writeStallTimeout = 0ms;  // no stall limit
  drv = std::make_unique<driver::TcpClientDriver>(o);
  std::atomic<int> scriptCalls{0};
  cmd->command = [&](scriptlib::ScriptClient*, const std::vector<Value>&) -> Result<scriptlib::SendData> {
    ++scriptCalls;
    return {sendData(2, std::string(64 << 20, 'x')), {}};  // far more than the socket buffers hold
  };
  ASSERT_FALSE(drv->Start(common::Context(), app, instanceJson({{.url = server.url()}})));
  auto rc = acceptRaw(server);  // and never reads again
  ASSERT_TRUE(rc);
  ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), kConnected));
  const char* body = R"({"name":"n","ops":[{"messageType":2,"value":"v"}]})";
  const common::Context ctx = common::Context().WithClock(clock).WithTimeout(600s);
  auto run = [&](const char* serialNo) {
    return std::async(std::launch::async,
                      [&, serialNo] { return drv->Run(ctx, app, commandRequest("t1", "d1", body, serialNo)); });
  };
  auto first = run("sn1");
  ASSERT_TRUE(clock->waitSleepers(2));  // the handler's wait and the write's
  auto second = run("sn2");
  ASSERT_TRUE(clock->waitSleepers(3));
  EXPECT_EQ(first.wait_for(testsupport::Scaled(0s)), std::future_status::timeout);
  clock->advance(600s);
  ASSERT_EQ(first.wait_for(testsupport::Scaled(20s)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(testsupport::Scaled(20s)), std::future_status::ready);
  // The handler hears of the deadline either from its own wait or from the cut write.
  EXPECT_THAT(first.get().err.Text(), testing::AnyOf("发送指令失败, context deadline exceeded",
                                                     "发送指令失败, 指令发送失败, context deadline exceeded"));
  EXPECT_EQ(second.get().err.Text(), "发送指令失败, context deadline exceeded");
  EXPECT_EQ(scriptCalls, 1);
  EXPECT_TRUE(logs.waitFor("停止接收数据"));
}

// ---- control characters in the handshake ----------------------------------------------------------

TEST_F(DriverTest, ControlCharactersInTheHandshakeFailTheAttempt) {
  TestServer server;
  const std::string u = server.url();
  struct Case {
    std::string settings;
    std::string url;
    const char* error;
  };
  // The settings are raw strings, so the backslashes survive C++ and it is the JSON parser that
  // turns them into CR, LF, NUL or DEL. The error for a bad name shows the characters escaped,
  // which keeps the log entry on one line.
  const std::vector<Case> cases{
      {R"(,"headers":[{"key":"X-A","value":"v\r\nX-Injected: yes"}])", u,
       "websocket: invalid header value for \"X-A\""},
      {R"(,"headers":[{"key":"X-A\r\nX-Injected","value":"yes"}])", u,
       "websocket: invalid header name \"X-A\\r\\nX-Injected\""},
      {R"(,"headers":[{"key":"X-A","value":"a\u0000b"}])", u, "websocket: invalid header value for \"X-A\""},
      {R"(,"headers":[{"key":"X-A","value":"a\u007fb"}])", u, "websocket: invalid header value for \"X-A\""},
      {R"(,"params":[{"key":"k\nX-Injected: yes","value":"v"}])", u, "websocket: invalid control character in URL"},
      {"", u + "\\r\\nX-Injected: yes", "websocket: invalid control character in URL"},
  };
  std::vector<TableSpec> tables;
  // One table per case, t0 to t5, all run by a single driver; the table id in each log line leads
  // back to its case.
  for (size_t i = 0; i < cases.size(); ++i) {
    tables.push_back({.id = "t" + std::to_string(i), .url = cases[i].url, .settings = cases[i].settings});
  }
  auto& d = makeDriver();
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson(tables)));
  ASSERT_TRUE(logs.waitFor("第 1 次连接服务器失败", cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    // The comma ends the id, so that t1 would not also match t10.
    auto lines = logs.find("表=t" + std::to_string(i) + ",");
    // Without this flag a table that logged no failure would pass, as the comparison below would
    // never run.
    bool found = false;
    for (const auto& l : lines) {
      if (l.msg.find("第 1 次连接服务器失败, ") != std::string::npos) {
        found = true;
        // The offset 8 is the UTF-8 length of the marker: two characters of 3 bytes each, a comma
        // and a space. What follows must be the error and nothing more.
        EXPECT_EQ(l.msg.substr(l.msg.find("失败, ") + 8), cases[i].error) << i;
      }
    }
    EXPECT_TRUE(found) << i;
  }
  // Not even a TCP connection was made, so the check comes before dialling.
  EXPECT_EQ(server.accepted(), 0) << "nothing was sent";

  // A tab is allowed in a header value.
  EXPECT_FALSE(d.Stop(common::Context(), app));
  startConnected({{.url = u, .settings = R"(,"headers":[{"key":"X-A","value":"a\tb"}])"}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->header("X-A"), (std::vector<std::string>{"a\tb"}));
}

// ---- secrets in log lines ------------------------------------------------------------------------------

TEST_F(DriverTest, UserInformationOfTheAddressIsMaskedInEveryLine) {
  TestServer server;
  const std::string url = "ws://admin:PW-789@127.0.0.1:" + std::to_string(server.port()) + "/ws?token=T-456";
  startConnected({{.url = url, .settings = R"(,"params":[{"key":"k","value":"P-123"}])"}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  // The real values go out on the wire; masking applies to the log text only. The params follow
  // the address's own query after a second question mark, and both values must be masked in the
  // log.
  EXPECT_EQ(sc->target(), "/ws?token=T-456?k=P-123");
  // The user information in the address is not turned into a basic authentication header.
  EXPECT_TRUE(sc->header("Authorization").empty());
  sc->sendClose(1000, "bye");
  ASSERT_TRUE(logs.waitFor("与服务器的连接已断开"));
  const std::string masked = "ws://admin:******@127.0.0.1:" + std::to_string(server.port()) + "/ws";
  // The client reconnects after the close: a second attempt may be logged before the count.
  EXPECT_GE(logs.count("客户端: 表=t1,地址=" + masked + "?token=******?k=******. 第 1 次连接服务器"), 1u);
  EXPECT_EQ(logs.count("客户端: 表=t1,地址=" + masked + ". 与服务器的连接已断开, 1000,  bye"), 1u);
  // Goes through all captured lines, not just the two forms checked above, so a secret in any
  // other message fails the test too.
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.msg.find("PW-789"), std::string::npos) << l.msg;
    EXPECT_EQ(l.msg.find("T-456"), std::string::npos) << l.msg;
    EXPECT_EQ(l.msg.find("P-123"), std::string::npos) << l.msg;
  }
}

// An address that does not parse (an unescaped "#" in its password) is masked in the start line and
// in the line of every attempt; a decoder error names the place and the type, not the value.
TEST_F(DriverTest, SecretsOfAddressesThatDoNotParseAndOfDecoderErrorsStayHidden) {
  auto& d = makeDriver();
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({{.url = "ws://admin:PWHASH#1@127.0.0.1:1/a"}})));
  ASSERT_TRUE(logs.waitFor("第 1 次连接服务器"));
  EXPECT_GE(logs.count("客户端: 表=t1,地址=ws://admin:******@127.0.0.1:1/a. 第 1 次连接服务器"), 1u);
  Error e = d.Start(common::Context(), app,
                    instanceJson({{.url = "ws://h/", .settings = R"(,"headers":[{"key":"X","value":12345678}])"}}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().find("12345678"), std::string::npos) << e.Text();
  EXPECT_NE(e.Text().find("cannot unmarshal number into Go struct field"), std::string::npos) << e.Text();
  ASSERT_TRUE(logs.waitFor("启动驱动: 解析驱动配置失败"));
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.msg.find("PWHASH"), std::string::npos) << l.msg;
    EXPECT_EQ(l.msg.find("12345678"), std::string::npos) << l.msg;
  }
}

TEST(SecretMasking, AddressesAndEveryKeyTheReaderTakes) {
  // Everything up to the last "@" is user information, parsable or not; every query item is masked,
  // a bare one too.
  struct {
    const char* address;
    const char* shown;
  } addresses[] = {
      {"ws://admin:PW@host:1/p?a=1&b", "ws://admin:******@host:1/p?a=******&******"},
      {"wss://TOKEN@host/p", "wss://******@host/p"},
      {"ws://host/p@x?q=a@b", "ws://******@b"},  // more than needed, never less
      {"ws://a:b@c@host/", "ws://a:******@host/"},
      {"ws://admin:PWHASH#1@host/a", "ws://admin:******@host/a"},
      {"ws://admin:P?W/1@host/a?t=S", "ws://admin:******@host/a?t=******"},
      {"ws://h/p?SECRETBARE6", "ws://h/p?******"},
      {"ws://h/p", "ws://h/p"},
  };
  for (const auto& a : addresses) EXPECT_EQ(driver::MaskAddress(a.address), a.shown) << a.address;

  // The reader matches keys without regard to letter case and the last of two such keys wins: every
  // spelling is masked.
  const std::string cfg =
      R"({"tables":[{"device":{"settings":{"address":"ws://u:S1@h","params":[{"key":"k","value":"S2"}]}}}],)"
      R"("TABLES":[{"Device":{"SETTINGS":{"Address":"ws://u:S3@h?x=S4","PARAMS":[{"key":"k","VALUE":"S5"}],)"
      R"("Headers":[{"key":"h","Value":"S6"}],"headers":[{"key":"h","value":"S7"}]},)"
      R"("settings":{"params":[{"key":"k","value":"S8"}]}},)"
      R"("device":{"settings":{"headers":[{"key":"h","value":"S9"}]}}}]})";
  const std::string shown = driver::MaskConfigText(cfg);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(shown.find("S" + std::to_string(i)), std::string::npos) << i << ": " << shown;
  EXPECT_NE(shown.find(R"("Address":"ws://u:******@h?x=******")"), std::string::npos) << shown;

  // Secrets in other shapes are masked by where they sit: under headers or params whatever the
  // shape, and every text of an address given as a list.
  const std::string shapes =
      R"({"tables":[{"device":{"settings":{"address":["ws://u:S1@h","ws://h?t=S2"],)"
      R"("headers":{"Authorization":"Bearer S3","X":{"deep":"S4"}},"params":{"token":"S5","n":12345678},)"
      R"("HEADERS":[["Authorization","S6"]]}}},{"device":{"settings":{"headers":"Authorization: S7",)"
      R"("params":[{"key":"k","value":{"v":"S8"}}]}}}]})";
  const std::string shapesShown = driver::MaskConfigText(shapes);
  for (const char* s : {"S1", "S2", "S3", "S4", "S5", "12345678", "S6", "S7", "S8"})
    EXPECT_EQ(shapesShown.find(s), std::string::npos) << s << ": " << shapesShown;
  EXPECT_NE(shapesShown.find(R"("Authorization":"******")"), std::string::npos) << shapesShown;
  EXPECT_NE(shapesShown.find(R"({"key":"k","value":{"v":"******"}})"), std::string::npos) << shapesShown;

  // A text that is not JSON cannot be masked member by member: none of it is shown.
  EXPECT_EQ(driver::MaskConfigText(R"({"tables":[{"device":{"settings":{"address":"ws://u:S1@h"}}}],)"),
            "****** (not JSON, 62 bytes)");
}

// ---- certificates ----------------------------------------------------------------------------------

TEST_F(DriverTest, CertificateFailuresTellTheReason) {
  Cert ca = MakeSelfSigned({}, {});
  // Each certificate has a single fault, so the logged reason is unambiguous: this one is trusted
  // and current but names another host, the next has the right address but is out of date, and the
  // last has the right address but does not come from `ca`.
  Cert otherName = MakeIssued(ca, {"other.example"}, {}, false);
  Cert expired = MakeIssued(ca, {}, {"127.0.0.1"}, true);
  Cert untrusted = MakeSelfSigned({}, {"127.0.0.1"});
  struct Case {
    // A reference, so the certificates above must outlive `cases`.
    const Cert& cert;
    const char* reason;
  };
  const std::vector<Case> cases{
      {otherName, "(IP address mismatch)"},
      {expired, "(certificate has expired)"},
      {untrusted, "(self-signed certificate)"},
  };
  auto o = options();
  o.dial.tls.extraCaPem = ca.certPem;
  drv = std::make_unique<driver::TcpClientDriver>(o);
  // TestServer cannot be copied, so the vector holds pointers; it also keeps the servers running
  // until the checks are done.
  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<TableSpec> tables;
  for (size_t i = 0; i < cases.size(); ++i) {
    servers.push_back(std::make_unique<TestServer>(
        ServerOptions{.tls = true, .certPem = cases[i].cert.certPem, .keyPem = cases[i].cert.keyPem}));
    tables.push_back({.id = "t" + std::to_string(i), .url = servers.back()->url()});
  }
  ASSERT_FALSE(drv->Start(common::Context(), app, instanceJson(tables)));
  ASSERT_TRUE(logs.waitFor("第 1 次连接服务器失败, tls: ", cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    bool found = false;
    for (const auto& l : logs.find("表=t" + std::to_string(i) + ",")) {
      if (l.msg.find("连接服务器失败, tls: ") == std::string::npos) continue;
      found = true;
      EXPECT_NE(l.msg.find(cases[i].reason), std::string::npos) << l.msg;
      // The reason has to be the specific one from verification, not a general "unspecified"
      // error.
      EXPECT_EQ(l.msg.find("unspecified"), std::string::npos) << l.msg;
    }
    EXPECT_TRUE(found) << i;
    // The client gave up during the TLS handshake, so no upgrade was completed and the server has
    // no WebSocket connection to hand out.
    EXPECT_EQ(servers[i]->waitConn(50ms), nullptr);
  }
}

}  // namespace
}  // namespace drvtest
