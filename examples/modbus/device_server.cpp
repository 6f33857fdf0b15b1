// A pump gateway for the binary-protocol example: a WebSocket server that speaks a small Modbus-like
// protocol, one request or reply per binary frame.
//
//   read holding registers  [unit][0x03][start hi][start lo][count hi][count lo][CRC lo][CRC hi]
//     reply                 [unit][0x03][byte count][registers, big-endian ...][CRC lo][CRC hi]
//   write one register      [unit][0x06][register hi][register lo][value hi][value lo][CRC lo][CRC hi]
//     reply                 the request, echoed
//   exception reply         [unit][function | 0x80][code][CRC lo][CRC hi]
//                           (01 unknown function, 02 register out of range, 0B unit does not answer)
//
// CRC-16/MODBUS over every byte before it, low byte first. A request with a wrong CRC is dropped
// without a reply, as a Modbus device does. Registers of each unit:
//
//   0      temperature, signed, 0.1 °C
//   1..2   energy meter, 8 digits packed BCD, 0.01 kWh
//   3      status bits: 0 running, 1 alarm
//   4..11  name, 16 bytes of GBK text padded with zero bytes
//   16     target temperature, signed, 0.1 °C (the only writable register)
//
// Each read of a unit advances its energy meter by one digit unless --fixed is given. The server
// prints the upgrade request (path and x-gateway-key header) and every frame it receives.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

namespace {

struct Options {
  unsigned short port = 0;
  bool fixed = false;
};

struct Unit {
  std::array<uint16_t, 32> regs{};
  uint32_t energy = 0;  // the meter reading behind registers 1..2
};

uint16_t crcModbus(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

void appendCrc(Bytes& f) {
  uint16_t c = crcModbus(f.data(), f.size());
  f.push_back(uint8_t(c & 0xFF));
  f.push_back(uint8_t(c >> 8));
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

uint16_t bcdWord(uint32_t digits4) {  // four decimal digits into one packed-BCD register
  uint16_t w = 0;
  for (int shift = 0; shift < 16; shift += 4, digits4 /= 10) w |= uint16_t((digits4 % 10) << shift);
  return w;
}

void setEnergy(Unit& u, uint32_t v) {
  u.energy = v % 100000000;
  u.regs[1] = bcdWord(u.energy / 10000);
  u.regs[2] = bcdWord(u.energy % 10000);
}

void setName(Unit& u, const Bytes& gbk) {
  for (size_t i = 0; i < 16; i += 2) {
    uint8_t hi = i < gbk.size() ? gbk[i] : 0, lo = i + 1 < gbk.size() ? gbk[i + 1] : 0;
    u.regs[4 + i / 2] = uint16_t(hi << 8 | lo);
  }
}

// Unit 1: 23.5 °C, 1234.56 kWh, running, "一号泵". Unit 2: -4.2 °C, 9876.54 kWh, alarm, "二号泵".
std::array<Unit, 3> initialUnits() {
  std::array<Unit, 3> u{};
  u[1].regs[0] = 235;
  setEnergy(u[1], 123456);
  u[1].regs[3] = 0x0001;
  setName(u[1], {0xD2, 0xBB, 0xBA, 0xC5, 0xB1, 0xC3});
  u[2].regs[0] = uint16_t(int16_t(-42));
  setEnergy(u[2], 987654);
  u[2].regs[3] = 0x0002;
  setName(u[2], {0xB6, 0xFE, 0xBA, 0xC5, 0xB1, 0xC3});
  return u;
}

void say(const std::string& line) { std::cout << line << std::endl; }

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, const Options& o) : ws_(std::move(s)), opt_(o), units_(initialUnits()) {}

  void start() {
    http::async_read(ws_.next_layer(), buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      say("device-server: gateway connected: " + std::string(self->req_.target()) +
          " x-gateway-key=" + std::string(self->req_["x-gateway-key"]));
      self->ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
      self->ws_.async_accept(self->req_, [self](beast::error_code e) {
        if (!e) self->read();
      });
    });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->closed_ = true;
        say("device-server: driver disconnected (" + ec.message() + ")");
        return;
      }
      auto d = self->buf_.cdata();
      Bytes req(static_cast<const uint8_t*>(d.data()), static_cast<const uint8_t*>(d.data()) + d.size());
      self->buf_.consume(self->buf_.size());
      self->onRequest(req);
      self->read();
    });
  }

  Bytes exception(uint8_t unit, uint8_t fn, uint8_t code) {
    Bytes r{unit, uint8_t(fn | 0x80), code};
    appendCrc(r);
    return r;
  }

  void onRequest(const Bytes& req) {
    say("device-server: request " + hex(req));
    if (req.size() < 4 || crcModbus(req.data(), req.size() - 2) != (req[req.size() - 2] | req[req.size() - 1] << 8)) {
      say("device-server: bad length or CRC, request dropped");
      return;
    }
    const uint8_t unit = req[0], fn = req[1];
    if (unit < 1 || unit >= units_.size()) return send(exception(unit, fn, 0x0B));
    Unit& u = units_[unit];
    if (req.size() != 8 || (fn != 0x03 && fn != 0x06)) return send(exception(unit, fn, 0x01));
    const unsigned a = req[2] << 8 | req[3], v = req[4] << 8 | req[5];
    if (fn == 0x03) {
      if (v == 0 || a + v > u.regs.size()) return send(exception(unit, fn, 0x02));
      Bytes r{unit, fn, uint8_t(2 * v)};
      for (unsigned i = a; i < a + v; ++i) {
        r.push_back(uint8_t(u.regs[i] >> 8));
        r.push_back(uint8_t(u.regs[i] & 0xFF));
      }
      appendCrc(r);
      if (!opt_.fixed) setEnergy(u, u.energy + 1);
      return send(std::move(r));
    }
    if (a != 16) return send(exception(unit, fn, 0x02));
    u.regs[16] = uint16_t(v);
    char t[16];
    std::snprintf(t, sizeof t, "%.1f", int16_t(v) / 10.0);
    say("device-server: unit " + std::to_string(unit) + " target set to " + t);
    send(req);
  }

  void send(Bytes b) {
    queue_.push_back(std::move(b));
    if (queue_.size() == 1) writeNext();
  }

  void writeNext() {
    if (queue_.empty() || closed_) return;
    ws_.binary(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->queue_.pop_front();
      if (ec) {
        self->closed_ = true;
        return;
      }
      self->writeNext();
    });
  }

  ws::stream<beast::tcp_stream> ws_;
  const Options& opt_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  std::deque<Bytes> queue_;
  std::array<Unit, 3> units_;  // units 1 and 2; each connection sees a fresh gateway
  bool closed_ = false;
};

void acceptLoop(tcp::acceptor& acc, const Options& opt) {
  acc.async_accept([&acc, &opt](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s), opt)->start();
    acceptLoop(acc, opt);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      opt.port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (a == "--fixed") {
      opt.fixed = true;
    } else {
      std::puts(
          "usage: wsdriver-modbus [--port N] [--fixed]\n"
          "  A pump gateway speaking a small Modbus-like binary protocol over WebSocket on 127.0.0.1\n"
          "  (units 1 and 2; see examples/modbus/README.md). Prints \"device-server: listening on\n"
          "  127.0.0.1:PORT\" first; --port 0 (default) picks a free port. --fixed keeps the meter\n"
          "  readings constant.");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), opt.port));
  std::printf("device-server: listening on 127.0.0.1:%u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  asio::signal_set sig(io, SIGINT, SIGTERM);
  sig.async_wait([&](beast::error_code, int) { io.stop(); });
  acceptLoop(acc, opt);
  io.run();
  return 0;
}
