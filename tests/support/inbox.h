// Test helper: an inbox for a queue backend's consumer, collecting deliveries and waiting for a count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "mq/mq.h"
#include "wait.h"

namespace testsupport {

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Received> got;  // read it once waitFor has returned: the handler appends under `mu`

  mq::Handler handler() {
    return [this](const std::string& t, const std::vector<std::string>& p, std::span<const uint8_t> b) {
      std::lock_guard l(mu);
      got.push_back({t, p, std::string(b.begin(), b.end())});
      cv.notify_all();
    };
  }
  // Waits until `n` deliveries have come; false when the (scaled) time-out passed first.
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, Scaled(limit), [&] { return got.size() >= n; });
  }
  size_t size() {
    std::lock_guard l(mu);
    return got.size();
  }
};

}  // namespace testsupport
