// A small WebSocket device server for the demo, the end-to-end test and the pipeline benchmark.
//
// Every connection gets readings of D devices as JSON text frames, either one frame every
// --interval-ms, or (--burst N) N frames back to back as fast as the client reads them. The server
// answers "ping" with "pong" and acknowledges JSON commands ({"device":..,"cmd":..,"value":..}) with
// {"id":..,"ack":..}. It prints what it receives on standard output, one line each; with --log-sent
// also each periodic frame once it is written ("device-server: sent frame ts=MS"), for the soak
// harness's accounting.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Serves generated device readings over WebSocket from a single thread. acceptLoop creates a
// Session for each connection, and the session keeps itself alive by holding a shared pointer in
// each pending handler. After the handshake a read loop runs beside a frame source, which is
// either the periodic tick or the burst chain. Frames, replies and acknowledgements all go through
// one queue in send, so writes do not overlap. Since one io_context thread runs every handler, the
// session state needs no locks.
struct Options {
  unsigned short port = 0;
  int devices = 3;
  int intervalMs = 1000;
  long burst = 0;  // frames to push back to back; 0: periodic
  std::string prefix = "dev";
  bool quiet = false;
  bool logSent = false;   // print a line for every periodic frame written
  long long fixedTs = 0;  // when set: this time stamp and constant values in every frame (tests)
  int burstDelayMs = 0;   // pause between the connection and the burst
};

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// std::endl flushes, so a program reading this output through a pipe sees each line at once.
void say(const std::string& line) { std::cout << line << std::endl; }

class Session : public std::enable_shared_from_this<Session> {
 public:
  // timer_ takes its executor from ws_, so ws_ has to stay declared before it.
  Session(tcp::socket s, const Options& o) : ws_(std::move(s)), timer_(ws_.get_executor()), opt_(o) {}

  void start() {
    // Set before async_accept so that the handshake is covered by the timeouts as well.
    ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // The error_code overload keeps a peer that has already gone from raising an exception here.
      self->peer_ = beast::get_lowest_layer(self->ws_).socket().remote_endpoint(ec).address().to_string();
      if (!self->opt_.quiet) say("device-server: driver connected from " + self->peer_);
      self->started_ = std::chrono::steady_clock::now();
      // Reading starts before any frame is sent and goes on beside the writes; besides taking
      // commands, it is how a disconnect is noticed.
      self->read();
      if (self->opt_.burst > 0) {
        self->timer_.expires_after(std::chrono::milliseconds(self->opt_.burstDelayMs));
        self->timer_.async_wait([self](beast::error_code e) {
          if (e || self->closed_) return;
          say("device-server: burst starts");
          // Started again here so that the delay before the burst does not count in the reported
          // time.
          self->started_ = std::chrono::steady_clock::now();
          self->pushBurst();
        });
      } else {
        self->tick();
      }
    });
  }

 private:
  // Has side effects: each call advances seq_ and sets lastTs_, which tick uses for its log line.
  std::string reading() {
    ++seq_;
    lastTs_ = opt_.fixedTs ? opt_.fixedTs : nowMs();
    std::string s = "{\"ts\":" + std::to_string(lastTs_) + ",\"readings\":[";
    for (int d = 1; d <= opt_.devices; ++d) {
      if (d > 1) s += ',';
      // Shifts the curves per device. In the first frame device 1 has phase 8, giving temp 2000 +
      // 249 = 2249 and hum 46.3. Temp stays within 1750 to 2250 and hum within 30.0 to 50.0.
      double phase = static_cast<double>(seq_ + d * 7);
      char buf[160];
      if (opt_.fixedTs)
        std::snprintf(buf, sizeof buf, "{\"id\":\"%s%d\",\"temp\":2012,\"hum\":41.46,\"status\":\"ok\"}",
                      opt_.prefix.c_str(), d);
      else
        std::snprintf(buf, sizeof buf, "{\"id\":\"%s%d\",\"temp\":%d,\"hum\":%.1f,\"status\":\"ok\"}",
                      opt_.prefix.c_str(), d, 2000 + static_cast<int>(250 * std::sin(phase / 5)),
                      40 + 10 * std::cos(phase / 9));
      s += buf;
    }
    s += "]}";
    return s;
  }

  void tick() {
    if (opt_.logSent) {
      // Built in its own statement because the order in which call arguments are evaluated is
      // unspecified: inside the send call, the lambda could copy lastTs_ before reading() had set
      // it.
      std::string frame = reading();
      send(std::move(frame), [ts = lastTs_] { say("device-server: sent frame ts=" + std::to_string(ts)); });
    } else {
      send(reading());
    }
    // Timed from the queueing and not from the end of the write, so frames can gather in the queue
    // if the client reads slower than the interval.
    timer_.expires_after(std::chrono::milliseconds(opt_.intervalMs));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // closed_ is checked too, since cancel() cannot recall a timer completion that is already
      // waiting to run.
      if (!ec && !self->closed_) self->tick();
    });
  }

  // Each frame's completion calls this again, so the burst has one frame queued at a time and goes
  // at the client's pace. With a burst of 3, three calls send and the fourth prints the summary.
  void pushBurst() {
    if (sent_ >= opt_.burst || closed_) {
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
      std::printf("device-server: sent %ld frames in %.3f s\n", sent_, secs);
      std::fflush(stdout);
      return;
    }
    ++sent_;
    send(reading(), [self = shared_from_this()] { self->pushBurst(); });
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        // No new read is started after an error. The flag stops the timer and the writer, and the
        // session is freed when the last handler holding it is done.
        self->closed_ = true;
        self->timer_.cancel();
        if (!self->opt_.quiet) say("device-server: driver disconnected (" + ec.message() + ")");
        return;
      }
      // Copied out before consume() releases the bytes. got_text() describes the message just
      // read, so it is asked before the next read begins.
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->onMessage(msg, self->ws_.got_text());
      self->read();
    });
  }

  void onMessage(const std::string& msg, bool text) {
    // This is a data message with the text "ping", not a WebSocket ping control frame, so it needs
    // an answer from this code.
    if (msg == "ping") {
      if (!opt_.quiet) say("device-server: keep-alive ping from the driver");
      send("pong");
      return;
    }
    say(std::string("device-server: received ") + (text ? "text" : "binary") + " frame: " + msg);
    // Acknowledge commands: echo the device id found in the frame.
    std::string id;
    auto p = msg.find("\"device\"");
    if (p != std::string::npos) {
      // Takes the next quoted string after the colon. In {"device":"dev1"} the key is at 1, the
      // colon at 9 and the quotes at 10 and 15, so substr(11, 4) gives "dev1". Without a closing
      // quote id stays empty and nothing is acknowledged.
      auto q = msg.find('"', msg.find(':', p) + 1);
      auto r = q == std::string::npos ? q : msg.find('"', q + 1);
      if (r != std::string::npos) id = msg.substr(q + 1, r - q - 1);
    }
    if (!id.empty()) send("{\"id\":\"" + id + "\",\"ack\":\"done\",\"ts\":" + std::to_string(nowMs()) + "}");
  }

  // Takes over the text and queues it. done runs after a successful write of this frame; it is
  // dropped if the write fails or the session closes first.
  void send(std::string s, std::function<void()> done = {}) {
    queue_.push_back({std::move(s), std::move(done)});
    if (!writing_) writeNext();
  }

  // One write in flight at a time; a completion may queue the next frame before it returns.
  void writeNext() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The buffer refers to the string inside the queue without copying it. Appending to a deque
    // leaves its elements in place, so send may add frames meanwhile, but the front must stay
    // until this handler runs.
    ws_.async_write(asio::buffer(queue_.front().first), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // Moved out first, because pop_front() destroys the entry that holds it.
      auto done = std::move(self->queue_.front().second);
      self->queue_.pop_front();
      if (ec) {
        self->closed_ = true;
        self->writing_ = false;
        return;
      }
      // writing_ is still true here, so a send() made by done just queues its frame and the
      // writeNext() below picks it up. This keeps a long burst from nesting calls.
      if (done) done();
      self->writeNext();
    });
  }

  ws::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  // A reference to the options in main, which are declared before the io_context and so outlive
  // the sessions its handlers hold.
  const Options& opt_;
  beast::flat_buffer buf_;
  std::deque<std::pair<std::string, std::function<void()>>> queue_;
  std::string peer_;
  long seq_ = 0;
  long long lastTs_ = 0;
  long sent_ = 0;
  // Set by a failed read or write and not cleared again; the timer, burst and write paths check it
  // before going on.
  bool closed_ = false;
  bool writing_ = false;
  std::chrono::steady_clock::time_point started_;
};

// Accepts one connection and then arms itself again, also after a failed accept. The call comes
// from a completion handler, so the stack does not grow. The session must be made by make_shared,
// as start() uses shared_from_this().
void acceptLoop(tcp::acceptor& acc, const Options& opt) {
  acc.async_accept([&acc, &opt](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s), opt)->start();
    acceptLoop(acc, opt);
  });
}

void usage() {
  std::puts(
      "usage: wsdriver-devices [--port N] [--devices N] [--interval-ms N] [--burst FRAMES] [--burst-delay-ms N]\n"
      "                        [--prefix dev] [--fixed-ts MS] [--quiet] [--log-sent]\n"
      "  Serves WebSocket clients on 127.0.0.1. Prints \"device-server: listening on 127.0.0.1:PORT\" first.\n"
      "  --port 0 (default) picks a free port.");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the outer loop does not take it for an option. A missing value
    // ends the program with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port")
      opt.port = static_cast<unsigned short>(std::stoi(next()));
    else if (a == "--devices")
      opt.devices = std::stoi(next());
    else if (a == "--interval-ms")
      opt.intervalMs = std::stoi(next());
    else if (a == "--burst")
      opt.burst = std::stol(next());
    else if (a == "--prefix")
      opt.prefix = next();
    else if (a == "--quiet")
      opt.quiet = true;
    else if (a == "--log-sent")
      opt.logSent = true;
    else if (a == "--fixed-ts")
      opt.fixedTs = std::stoll(next());
    else if (a == "--burst-delay-ms")
      opt.burstDelayMs = std::stoi(next());
    else {
      usage();
      // Asking for help counts as success; an unknown option returns 2.
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), opt.port));
  // Asks the acceptor for the port, since with --port 0 the system has chosen it. The flush lets a
  // waiting parent process read the line before the loop starts.
  std::printf("device-server: listening on 127.0.0.1:%u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  asio::signal_set sig(io, SIGINT, SIGTERM);
  // Makes run() return without waiting for open connections; handlers still pending are destroyed
  // along with io.
  sig.async_wait([&](beast::error_code, int) { io.stop(); });
  acceptLoop(acc, opt);
  io.run();
  return 0;
}
