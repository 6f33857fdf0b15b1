#include "host/notify.h"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "logger/logger.h"

namespace host {

std::string StatusLine(const metrics::Readiness& r, size_t tables, size_t connected) {
  return r.Line() + "; tables: " + std::to_string(tables) + ", connected: " + std::to_string(connected);
}

struct Notifier::Impl {
  metrics::Registry& registry;
  const int intervalMs;
  const bool enabled;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
  std::string last;

  Impl(metrics::Registry& r, int ms) : registry(r), intervalMs(ms), enabled(std::getenv("NOTIFY_SOCKET") != nullptr) {}

  std::string status() {
    size_t tables = 0, connected = 0;
    for (const auto& t : registry.Tables()) {
      ++tables;
      if (t->connected.Value() > 0) ++connected;
    }
    return StatusLine(metrics::Evaluate(registry), tables, connected);
  }

  void send(const std::string& msg) {
    int rc = ::sd_notify(0, msg.c_str());
    if (rc < 0) logger::Debugf("sd_notify: {}", std::string(std::strerror(-rc)));
  }

  void loop() {
    std::unique_lock lk(mu);
    while (!cv.wait_for(lk, std::chrono::milliseconds(intervalMs), [this] { return done; })) {
      std::string s = status();
      if (s == last) continue;
      last = s;
      send("STATUS=" + s);
    }
  }
};

Notifier::Notifier(metrics::Registry& registry, int intervalMs) : impl_(std::make_unique<Impl>(registry, intervalMs)) {}

Notifier::~Notifier() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->done = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool Notifier::Enabled() const { return impl_->enabled; }

void Notifier::Ready() {
  if (!impl_->enabled || impl_->thread.joinable()) return;
  impl_->last = impl_->status();
  impl_->send("READY=1\nSTATUS=" + impl_->last);
  impl_->thread = std::thread([this] { impl_->loop(); });
}

void Notifier::Stopping() {
  if (!impl_->enabled) return;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->done) return;
    impl_->done = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->send("STOPPING=1\nSTATUS=stopping");
}

}  // namespace host
