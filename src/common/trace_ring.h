// A ring of recent requests and events for the diagnostic pages (/debug/requests, /debug/events).
// Fed by the link and the driver, served by the host. Never holds request bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace common {

class TraceRing {
 public:
  struct Request {
    std::chrono::system_clock::time_point start;
    std::chrono::microseconds elapsed{0};
    std::string kind;   // e.g. "Run", "Start", "Schema"
    std::string id;     // request id
    std::string table;  // table id, when the request names one
    int64_t code = 0;   // result code of the envelope
    std::string error;  // error text, if any
  };
  struct Event {
    std::chrono::system_clock::time_point time;
    std::string family;  // e.g. "stream", "health", "connect", "start"
    std::string text;
    bool error = false;
  };

  static TraceRing& Global();
  explicit TraceRing(size_t capacity = 256) : cap_(capacity) {}

  void AddRequest(Request r);
  struct EventOptions {
    bool error;  // the event reports a failure (false when not given)
  };
  void AddEvent(std::string family, std::string text, EventOptions opts = {});
  std::vector<Request> Requests() const;  // newest first
  std::vector<Event> Events() const;      // newest first

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::deque<Request> requests_;
  std::deque<Event> events_;
};

}  // namespace common
