#include "common/context.h"

#include "common/clock.h"

#include <functional>
#include <vector>

namespace common {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // Fields: kind of this link.
  int key = -1;
  FieldValue value;
  // Deadline/cancellation in force from this link down (copied on derive, so lookups are O(1)). The
  // largest time point stands for no deadline (the node stays small: one is made per derive).
  TimePoint deadline = TimePoint::max();
  std::shared_ptr<std::stop_source> cancel;  // null: never cancelled
  Clock* clock = nullptr;                    // null: the machine's; owned by the link that set it (keep)
  // Keeps the callbacks that forward cancellation into `cancel` alive.
  std::vector<std::shared_ptr<void>> keep;
};

namespace {
std::shared_ptr<Context::Node> derive(const std::shared_ptr<const Context::Node>& p) {
  auto n = std::make_shared<Context::Node>();
  n->parent = p;
  if (p) {
    n->deadline = p->deadline;
    n->cancel = p->cancel;
    n->clock = p->clock;
  }
  return n;
}
}  // namespace

Context Context::WithValue(int key, FieldValue value) const {
  auto n = derive(n_);
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

const Context::FieldValue* Context::Value(int key) const {
  for (const Node* p = n_.get(); p != nullptr; p = p->parent.get()) {
    if (p->key == key) return &p->value;
  }
  return nullptr;
}

Context Context::WithDeadline(TimePoint d) const {
  auto n = derive(n_);
  if (d < n->deadline) n->deadline = d;
  return Context(std::move(n));
}

namespace {
// Now on the context's clock; the machine's is read directly (no virtual call on the common road).
Context::TimePoint nowOn(const std::shared_ptr<const Context::Node>& n) {
  return n && n->clock ? n->clock->Now() : std::chrono::steady_clock::now();
}
}  // namespace

Context Context::WithTimeout(std::chrono::nanoseconds d) const { return WithDeadline(After(nowOn(n_), d)); }

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!n_ || n_->deadline == TimePoint::max()) return std::nullopt;
  return n_->deadline;
}

Context Context::WithClock(std::shared_ptr<Clock> clock) const {
  auto n = derive(n_);
  n->clock = clock.get();
  if (clock) n->keep.push_back(std::move(clock));
  return Context(std::move(n));
}

Clock& Context::TimeSource() const {
  if (n_ && n_->clock) return *n_->clock;
  static Clock& steady = *SystemClock();
  return steady;
}

Context Context::WithCancel(std::stop_token token) const {
  auto n = derive(n_);
  auto src = std::make_shared<std::stop_source>();
  // The weak pointer makes a late stop harmless: once the source is gone, nothing happens.
  auto forward = [w = std::weak_ptr<std::stop_source>(src)] {
    if (auto s = w.lock()) s->request_stop();
  };
  using Cb = std::stop_callback<std::function<void()>>;
  // A token that is already stopped runs the callback inside this constructor, so the source must
  // exist by now; the new context then starts out cancelled.
  if (n_ && n_->cancel) n->keep.push_back(std::make_shared<Cb>(n_->cancel->get_token(), forward));
  if (token.stop_possible()) n->keep.push_back(std::make_shared<Cb>(token, forward));
  n->cancel = std::move(src);
  return Context(std::move(n));
}

Context Context::WithoutCancel() const {
  auto n = derive(n_);
  n->deadline = TimePoint::max();
  n->cancel.reset();
  return Context(std::move(n));
}

std::stop_token Context::StopToken() const { return (n_ && n_->cancel) ? n_->cancel->get_token() : std::stop_token(); }

bool Context::Cancelled() const { return n_ && n_->cancel && n_->cancel->stop_requested(); }

bool Context::Done() const { return !Err().Ok(); }

Error Context::Err() const {
  if (Cancelled()) return Canceled();
  if (n_ && n_->deadline != TimePoint::max() && nowOn(n_) >= n_->deadline) return DeadlineExceeded();
  return Error();
}

const Error& Context::Canceled() {
  // One shared object, since Error compares by identity.
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

}  // namespace common
