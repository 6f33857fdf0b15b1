/*
 * Keeps recent requests and events in two separate deques under one mutex, newest at the front,
 * each holding at most cap_ entries. Readers get copies, so they hold no lock while using them.
 */
#include "common/trace_ring.h"

namespace common {

TraceRing& TraceRing::Global() {
  static TraceRing* r = new TraceRing();  // never destroyed: detached threads may still feed it at exit
  return *r;
}

void TraceRing::AddRequest(Request r) {
  std::lock_guard lk(mu_);
  requests_.push_front(std::move(r));
  // One push adds one entry, so dropping one restores the bound.
  if (requests_.size() > cap_) requests_.pop_back();
}

void TraceRing::AddEvent(std::string family, std::string text, EventOptions opts) {
  std::lock_guard lk(mu_);
  events_.push_front(Event{std::chrono::system_clock::now(), std::move(family), std::move(text), opts.error});
  if (events_.size() > cap_) events_.pop_back();
}

std::vector<TraceRing::Request> TraceRing::Requests() const {
  std::lock_guard lk(mu_);
  return {requests_.begin(), requests_.end()};
}

std::vector<TraceRing::Event> TraceRing::Events() const {
  std::lock_guard lk(mu_);
  return {events_.begin(), events_.end()};
}

}  // namespace common
