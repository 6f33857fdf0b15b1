// AMQP 0-9-1 backend on rabbitmq-c.
//
// rabbitmq-c is not thread-safe and only sends heartbeats while it is being called, so one owner
// thread holds the connection: it runs every AMQP call handed to it through a task queue, reads the
// socket between tasks (which services heartbeats), hands out channel ids and routes deliveries to the
// delivery task of their subscription. Callers wait for their task's result.
//
// Made for the store-and-forward buffer (a DeliveryListener), the owner thread also connects and
// reconnects, and keeps one channel in confirm mode for SendAcked: the broker's basic.ack and
// basic.nack (one delivery tag or all up to it) map back to the tokens of the messages.
#include "mq/internal/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace mq {
namespace {

constexpr size_t kMaxMessageBytes = 128 << 20;  // RabbitMQ's max_message_size by default

const char* kClosedText = "Exception (504) Reason: \"channel/connection is not open\"";

std::string bytesText(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

amqp_bytes_t asBytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string joinTopic(const Topic& topic, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < topic.size(); ++i) {
    if (i) out += sep;
    out += topic[i];
  }
  return out;
}

// Reads a text value of the context; a missing value or one that is not a text counts as empty.
std::string contextText(const Context& ctx, int key) {
  const Context::FieldValue* v = ctx.Value(key);
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

std::string exceptionText(uint16_t code, amqp_bytes_t text) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code, bytesText(text));
}

// The text of a failed rabbitmq-c request.
std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return exceptionText(m->reply_code, m->reply_text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return exceptionText(m->reply_code, m->reply_text);
      }
      return fmt::format("unexpected server method 0x{:08X}", r.reply.id);
  }
  return "unknown AMQP reply";
}

// Opens and logs in a connection; on failure returns the error text and leaves nothing open.
// `connectLimit` bounds the TCP connect and the log-in; later requests wait up to `opts.timeout`.
std::string openConnection(const RabbitMQConfig& cfg, const RabbitOptions& opts, std::chrono::seconds connectLimit,
                           amqp_connection_state_t& out) {
  out = nullptr;
  amqp_connection_state_t conn = amqp_new_connection();
  if (!conn) return "out of memory";
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock) {
    amqp_destroy_connection(conn);
    return "out of memory";
  }
  timeval tv{static_cast<time_t>(connectLimit.count()), 0};
  timeval rpc{static_cast<time_t>(opts.timeout.count()), 0};
  amqp_set_handshake_timeout(conn, &tv);
  amqp_set_rpc_timeout(conn, &tv);
  errno = 0;
  int rc = amqp_socket_open_noblock(sock, cfg.Host.c_str(), static_cast<int>(cfg.Port), &tv);
  int sysErr = errno;
  if (rc != AMQP_STATUS_OK) {
    std::string text = fmt::format("dial tcp {}:{}: {}", cfg.Host, cfg.Port, amqp_error_string2(rc));
    if (rc == AMQP_STATUS_SOCKET_ERROR && sysErr != 0) text += fmt::format(" ({})", std::strerror(sysErr));
    amqp_destroy_connection(conn);
    return text;
  }
  const std::string vhost = cfg.VHost.empty() ? std::string("/") : cfg.VHost;
  amqp_rpc_reply_t r =
      amqp_login(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(opts.heartbeat.count()),
                 AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string text = replyText(r);
    amqp_destroy_connection(conn);
    return text;
  }
  amqp_set_rpc_timeout(conn, &rpc);
  out = conn;
  return {};
}

using Clock = std::chrono::steady_clock;

struct Delivery {
  std::string routingKey;
  std::string body;
};

// One subscription: its channel, consumer tag and delivery task.
struct Subscription {
  amqp_channel_t channel = 0;
  std::string tag;
  int split = 0;
  Handler handler;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;
  bool closed = false;
  std::thread task;
  std::atomic<bool> finished{false};

  void push(Delivery d) {
    {
      std::lock_guard l(mu);
      if (closed) return;
      queue.push_back(std::move(d));
    }
    cv.notify_one();
  }
  // Ends the delivery task once the deliveries already received have been handed over.
  void close() {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    cv.notify_all();
  }
  void run() {
    struct Done {
      std::atomic<bool>& f;
      ~Done() { f = true; }
    } done{finished};
    for (;;) {
      Delivery d;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return;
        d = std::move(queue.front());
        queue.pop_front();
      }
      try {
        auto parts = SplitN(d.routingKey, ".", split);
        handler(d.routingKey, parts,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.body.data()), d.body.size()));
      } catch (const std::exception& e) {
        logger::Errorf("rabbitmq handler error: {}", e.what());
      } catch (...) {
        logger::Errorf("rabbitmq handler error: unknown exception");
      }
    }
  }
};

// A message being assembled from its method, header and body frames.
struct Partial {
  std::string routingKey;
  std::string body;
  uint64_t size = 0;
  bool header = false;
};

class Rabbit final : public MQ {
 public:
  // `conn`: a connection made by the caller, or none (made with a listener: the owner thread connects).
  Rabbit(amqp_connection_state_t conn, RabbitMQConfig cfg, RabbitOptions opts, const Reliable& reliable)
      : conn_(conn),
        cfg_(std::move(cfg)),
        opts_(opts),
        listener_(reliable.listener),
        state_(reliable.state),
        longestRetry_(reliable.longestRetry) {
    where_ = fmt::format("{}:{}", cfg_.Host, cfg_.Port);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (conn_)
      adopt();
    else
      dead_ = Error::New(kClosedText);
    owner_ = std::thread([this] { loop(); });
  }

  ~Rabbit() override { shutdown(false); }

  void Callback(std::shared_ptr<mq::Callback>) override {
    // This backend gives no connect or lost notifications.
  }

  Error Publish(const Context& ctx, const Topic& topic, std::span<const uint8_t> payload) override {
    std::string exchange = contextText(ctx, kExchangeKey);
    if (exchange.empty()) exchange = cfg_.Exchange;
    if (exchange.empty()) return Error::New("context exchange not found");
    std::string key = joinTopic(topic, ".");
    return submit([&](const Done& done) { publish(exchange, key, payload, done); });
  }

  Error Consume(const Context& ctx, const Topic& topic, int split, Handler handler) override {
    std::string queue = contextText(ctx, kQueueKey);
    if (queue.empty()) queue = cfg_.Queue;
    if (queue.empty()) return Error::New("context queue not found");
    std::string exchange = contextText(ctx, kExchangeKey);
    if (exchange.empty()) exchange = cfg_.Exchange;
    if (exchange.empty()) return Error::New("context exchange not found");
    std::string key = joinTopic(topic, ".");
    return call([&] { return consume(queue, exchange, key, split, std::move(handler)); });
  }

  Error UnSubscription(const Context&, const Topic& topic) override {
    std::string tag = joinTopic(topic, ".");
    return call([&] { return unsubscribe(tag); });
  }

  // A message no broker takes: no exchange to send to, or larger than RabbitMQ's default limit.
  Error CheckMessage(const Topic&, size_t payloadSize) override {
    if (cfg_.Exchange.empty()) return Error::New("context exchange not found");
    if (payloadSize > kMaxMessageBytes)
      return Error::New(
          fmt::format("message of {} bytes exceeds the broker's limit of {}", payloadSize, kMaxMessageBytes));
    return {};
  }

  // Hands the message to the owner thread and returns; the broker's confirm reaches the listener.
  Error SendAcked(const Topic& topic, std::span<const uint8_t> payload, uint64_t token) override {
    if (!listener_) return MQ::SendAcked(topic, payload, token);
    if (cfg_.Exchange.empty()) return Error::New("context exchange not found");
    std::string key = joinTopic(topic, ".");
    std::lock_guard l(mu_);
    if (stopping_) return Error::New(kClosedText);
    if (!connected_) return Error::New("rabbitmq not connected: " + where_);
    bool idle = tasks_.empty();
    tasks_.push_back([this, gen = gen_, token, key = std::move(key),
                      body = std::string(reinterpret_cast<const char*>(payload.data()), payload.size())] {
      sendConfirmed(gen, token, key, body);
    });
    if (idle) signal();  // else the owner thread is woken already and takes this one too
    return {};
  }

  // Closes the connection and ends every delivery task. Safe to call more than once.
  void shutdown(bool logErrors) {
    std::call_once(shutdownOnce_, [&] {
      Error closeErr = call([&] {
        closing_ = true;  // no loss is told from here on
        return dead_ ? dead_ : closeConnection();
      });
      if (closeErr && logErrors) logger::Errorf("rabbitmq close error: {}", closeErr.Text());
      {
        std::lock_guard l(mu_);
        stopping_ = true;
        signal();
      }
      if (owner_.joinable()) owner_.join();
      for (auto& [ch, sub] : subs_) sub->close();
      subs_.clear();
      ending_.clear();
      if (conn_) amqp_destroy_connection(conn_);
      conn_ = nullptr;
      std::vector<std::shared_ptr<Subscription>> all;
      {
        std::lock_guard l(mu_);
        if (wake_ >= 0) close(wake_);
        wake_ = -1;
        all.swap(allSubs_);
      }
      for (auto& s : all) {
        s->close();
        if (!s->task.joinable()) continue;
        if (s->task.get_id() == std::this_thread::get_id())
          s->task.detach();  // clean-up called from a handler: the task ends after it returns
        else
          s->task.join();
      }
    });
  }

 private:
  // ---- caller side ----

  using Done = std::shared_ptr<std::promise<Error>>;

  static void complete(const Done& done, Error err) {
    try {
      done->set_value(std::move(err));
    } catch (const std::future_error&) {  // already completed
    }
  }

  // Runs `fn(done)` on the owner thread and waits until `done` is completed, now or by a later frame.
  template <typename Fn>
  Error submit(Fn&& fn) {
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    {
      std::lock_guard l(mu_);
      if (stopping_) return Error::New(kClosedText);
      tasks_.push_back([&fn, done] {
        try {
          fn(done);
        } catch (const std::exception& e) {
          complete(done, Error::New(e.what()));
        } catch (...) {
          complete(done, Error::New("unknown exception"));
        }
      });
      signal();
    }
    return fut.get();
  }

  // Runs `fn` on the owner thread and waits for its error.
  template <typename Fn>
  Error call(Fn&& fn) {
    return submit([&](const Done& done) {
      Error err = fn();
      if (!dead_) lastRead_ = Clock::now();  // the requests of `fn` were answered
      complete(done, std::move(err));
    });
  }

  // Wakes the owner thread. Called with mu_ held.
  void signal() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  // ---- owner thread ----

  void loop() {
    lastRead_ = Clock::now();
    if (conn_)
      connected();
    else
      reconnect();  // the first attempt
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard l(mu_);
        tasks.swap(tasks_);
        if (tasks.empty() && stopping_) break;
      }
      for (auto& t : tasks) t();
      if (!dead_) serviceFrames();
      finishEnded();
      if (lost_) afterLoss();
      if (listener_ && !conn_ && !closing_ && Clock::now() >= nextAttempt_) reconnect();
      if (!tasks.empty()) continue;
      waitIO();
    }
    // Tasks that raced with the stop get the closed error.
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard l(mu_);
      rest.swap(tasks_);
    }
    for (auto& t : rest) t();
  }

  // Waits until the socket has data, a task arrives or it is time to look at the heartbeat.
  void waitIO() {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, POLLIN, 0}};
    int n = 1;
    if (!dead_) {
      fds[1].fd = amqp_get_sockfd(conn_);
      n = fds[1].fd >= 0 ? 2 : 1;
    }
    int timeout = 250;
    if (listener_ && !conn_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, timeout));
    }
    int rc = ::poll(fds, n, timeout);
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = read(wake_, &v, sizeof v);
    }
    if (rc > 0 && n == 2 && fds[1].revents) lastRead_ = Clock::now();
    // The broker sends heartbeats as well: two silent intervals mean the connection is gone.
    if (!dead_ && heartbeat_ > 0 && Clock::now() - lastRead_ > std::chrono::seconds(2 * heartbeat_)) {
      int fd = amqp_get_sockfd(conn_);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      markDead(fmt::format("no frame from the broker for {} s", 2 * heartbeat_));
    }
  }

  // Reads every frame that is available without waiting; also sends a heartbeat when one is due.
  void serviceFrames() {
    for (;;) {
      amqp_frame_t frame;
      timeval zero{0, 0};
      int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) break;
      if (rc != AMQP_STATUS_OK) {
        markDead(amqp_error_string2(rc));
        return;
      }
      lastRead_ = Clock::now();
      handleFrame(frame);
      if (dead_) return;
    }
    amqp_maybe_release_buffers(conn_);
  }

  void handleFrame(const amqp_frame_t& f) {
    amqp_channel_t ch = f.channel;
    if (f.frame_type == AMQP_FRAME_METHOD) {
      switch (f.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
          auto* d = static_cast<amqp_basic_deliver_t*>(f.payload.method.decoded);
          partial_[ch] = Partial{bytesText(d->routing_key), {}, 0, false};
          return;
        }
        case AMQP_BASIC_CANCEL_METHOD:  // the broker ended the consumer (its queue was deleted)
          endChannel(ch, {.closeChannel = true});
          return;
        case AMQP_BASIC_ACK_METHOD:
          if (ch == confirmCh_) {
            auto* m = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
            confirm(m->delivery_tag, m->multiple, {});
          }
          return;
        case AMQP_BASIC_NACK_METHOD:
          if (ch == confirmCh_) {
            auto* m = static_cast<amqp_basic_nack_t*>(f.payload.method.decoded);
            confirm(m->delivery_tag, m->multiple, Error::New("the broker refused the message (basic.nack)"));
          }
          return;
        case AMQP_CHANNEL_CLOSE_OK_METHOD:
          if (auto it = publishing_.find(ch); it != publishing_.end()) {
            complete(it->second, {});
            publishing_.erase(it);
            freeChannel(ch);
          } else if (closingIds_.erase(ch)) {
            freeChannel(ch);
          }
          return;
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          if (auto it = publishing_.find(ch); it != publishing_.end()) {
            // Both sides closed at once: the id stays taken until our close is confirmed too.
            complete(it->second, Error::New(exceptionText(m->reply_code, m->reply_text)));
            publishing_.erase(it);
            closingIds_.insert(ch);
            return;
          }
          if (ch == confirmCh_ && ch != 0) {
            confirmChannelClosed(Error::New(exceptionText(m->reply_code, m->reply_text)));
            return;
          }
          endChannel(ch, {.closeChannel = false});
          return;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
          std::string why = exceptionText(m->reply_code, m->reply_text);
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          markDead(why);
          return;
        }
        default:
          return;
      }
    }
    auto it = partial_.find(ch);
    if (it == partial_.end()) return;
    Partial& p = it->second;
    if (f.frame_type == AMQP_FRAME_HEADER) {
      p.header = true;
      p.size = f.payload.properties.body_size;
      p.body.reserve(p.size);
    } else if (f.frame_type == AMQP_FRAME_BODY && p.header) {
      p.body.append(static_cast<const char*>(f.payload.body_fragment.bytes), f.payload.body_fragment.len);
    } else {
      return;
    }
    if (p.header && p.body.size() >= p.size) {
      auto sub = subs_.find(ch);
      if (sub != subs_.end()) sub->second->push(Delivery{std::move(p.routingKey), std::move(p.body)});
      partial_.erase(it);
    }
  }

  // The subscription on `ch` is over: its channel is closed by the broker, or its consumer was
  // cancelled by the broker (then the channel is closed here).
  struct EndOptions {
    bool closeChannel = false;  // the channel is still open: close it here
  };
  void endChannel(amqp_channel_t ch, EndOptions opts) {
    auto it = subs_.find(ch);
    if (it == subs_.end()) return;
    if (opts.closeChannel && !dead_) {
      amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
      checkConnection(amqp_get_rpc_reply(conn_));
    }
    ending_.push_back(ch);
  }

  // Subscriptions that ended: deliveries received before the end were routed, so the delivery task
  // may finish, and the channel id is free again.
  void finishEnded() {
    for (amqp_channel_t ch : ending_) {
      auto it = subs_.find(ch);
      if (it != subs_.end()) {
        it->second->close();
        subs_.erase(it);
      }
      partial_.erase(ch);
      freeChannel(ch);
    }
    ending_.clear();
  }

  // The connection is unusable. Frames received before the loss was seen still count: a publish
  // whose close-ok (or a message whose confirm) is among them succeeded. They are read first, from
  // the client's queue (frames put aside while a request waited for its answer) and the socket.
  void markDead(const std::string& reason) {
    if (dead_) return;
    dead_ = Error::New(kClosedText);
    for (int i = 0; i < 100000 && conn_; ++i) {
      amqp_frame_t frame;
      timeval zero{0, 0};
      if (amqp_simple_wait_frame_noblock(conn_, &frame, &zero) != AMQP_STATUS_OK) break;
      handleFrame(frame);
    }
    for (auto& [ch, done] : publishing_) complete(done, dead_);
    publishing_.clear();
    for (auto& [ch, sub] : subs_) sub->close();
    subs_.clear();
    ending_.clear();
    partial_.clear();
    // What the broker has not confirmed is covered by the Down that follows.
    unconfirmed_.clear();
    confirmCh_ = 0;
    {
      std::lock_guard l(mu_);
      connected_ = false;
    }
    if (!closing_) lost_ = reason.empty() ? std::string("connection closed") : reason;
  }

  // Tells a loss once: the log line, the state function and the listener. With a listener the
  // connection is dropped and the next attempt scheduled.
  void afterLoss() {
    std::string cause = "rabbitmq connection lost: " + where_ + ": " + *lost_;
    lost_.reset();
    logger::Errorf("{}", cause);
    if (state_) state_(false);
    if (!listener_) return;
    listener_->Down(cause);
    down_ = true;
    dropConnection();
    attempt_ = 0;
    nextAttempt_ = Clock::now() + RetryPause(attempt_++, std::chrono::seconds(1), longestRetry_, true);
  }

  void dropConnection() {
    if (!conn_) return;
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    used_.clear();
    closingIds_.clear();
  }

  // Takes up a new connection's limits.
  void adopt() {
    int max = amqp_get_channel_max(conn_);
    channelMax_ = max <= 0 || max > 65535 ? 65535 : max;
    heartbeat_ = amqp_get_heartbeat(conn_);
    nextChannel_ = 0;
    used_.clear();
    lastRead_ = Clock::now();
  }

  // One connection attempt (made with a listener); a failure schedules the next one.
  void reconnect() {
    amqp_connection_state_t conn = nullptr;
    // Shorter than a creation's limit: the owner thread serves nothing else meanwhile.
    std::string err = openConnection(cfg_, opts_, std::min(opts_.timeout, std::chrono::seconds(5)), conn);
    if (err.empty()) {
      conn_ = conn;
      adopt();
      dead_ = {};
      err = openConfirmChannel();
      if (err.empty()) {
        connected();
        return;
      }
      dead_ = Error::New(kClosedText);
      dropConnection();
    }
    if (!down_) {
      down_ = true;
      std::string cause = "rabbitmq connection failed: " + (err.rfind("dial tcp ", 0) == 0 ? err : where_ + ": " + err);
      logger::Errorf("{}", cause);
      if (state_) state_(false);
      listener_->Down(cause);
    }
    nextAttempt_ = Clock::now() + RetryPause(attempt_++, std::chrono::seconds(1), longestRetry_, true);
  }

  std::string openConfirmChannel() {
    amqp_channel_t ch = 0;
    if (Error err = openChannel(ch)) return err.Text();
    if (!amqp_confirm_select(conn_, ch)) {
      amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
      std::string text = replyText(r);
      abandonChannel(ch, r);
      return text;
    }
    confirmCh_ = ch;
    unconfirmed_.clear();
    firstTag_ = 1;
    return {};
  }

  // A connection is ready: tell the state function and the listener.
  void connected() {
    attempt_ = 0;
    if (listener_) {
      {
        std::lock_guard l(mu_);
        connected_ = true;
        ++gen_;
      }
      if (down_) logger::Infof("rabbitmq connected: {}", where_);
      down_ = false;
    }
    if (state_) state_(true);
    if (listener_) listener_->Up();
  }

  // Publishes one message of SendAcked on the confirm channel of connection `gen`; a later
  // connection leaves it to the buffer (the Down of `gen` covers it).
  void sendConfirmed(uint64_t gen, uint64_t token, const std::string& key, const std::string& body) {
    if (dead_ || gen != gen_ || !confirmCh_) return;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    int rc = amqp_basic_publish(conn_, confirmCh_, asBytes(cfg_.Exchange), asBytes(key), 0, 0, &props,
                                amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
    if (rc != AMQP_STATUS_OK) return markDead(amqp_error_string2(rc));
    unconfirmed_.push_back({token, false});
  }

  // basic.ack or basic.nack: `tag`, or with `multiple` every tag up to it (0: all).
  void confirm(uint64_t tag, bool multiple, const Error& err) {
    if (unconfirmed_.empty()) return;
    uint64_t last = firstTag_ + unconfirmed_.size() - 1;
    if (multiple && tag == 0) tag = last;
    if (tag < firstTag_ || tag > last) return;
    size_t from = multiple ? 0 : tag - firstTag_;
    for (size_t i = from; i <= tag - firstTag_; ++i) {
      Unconfirmed& u = unconfirmed_[i];
      if (u.done) continue;
      u.done = true;
      listener_->Acked(u.token, err);
    }
    while (!unconfirmed_.empty() && unconfirmed_.front().done) {
      unconfirmed_.pop_front();
      ++firstTag_;
    }
  }

  // The broker closed the confirm channel (e.g. no such exchange): what it had not confirmed was
  // dropped with the channel, so it is refused; a new confirm channel takes over.
  void confirmChannelClosed(const Error& err) {
    for (Unconfirmed& u : unconfirmed_)
      if (!u.done) listener_->Acked(u.token, err);
    unconfirmed_.clear();
    freeChannel(confirmCh_);
    confirmCh_ = 0;
    if (dead_) return;
    std::string failed = openConfirmChannel();
    if (!failed.empty() && !dead_) {
      int fd = amqp_get_sockfd(conn_);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      markDead("no confirm channel: " + failed);
    }
  }

  // A failed reply may have ended the connection; note it.
  void checkConnection(const amqp_rpc_reply_t& r) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      markDead(replyText(r));
    } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      switch (r.library_error) {
        case AMQP_STATUS_CONNECTION_CLOSED:
        case AMQP_STATUS_SOCKET_ERROR:
        case AMQP_STATUS_SOCKET_CLOSED:
        case AMQP_STATUS_HEARTBEAT_TIMEOUT:
        case AMQP_STATUS_TIMEOUT:
        case AMQP_STATUS_BAD_AMQP_DATA:
        case AMQP_STATUS_UNEXPECTED_STATE:
        case AMQP_STATUS_TCP_ERROR:
        case AMQP_STATUS_SSL_ERROR:
          markDead(amqp_error_string2(r.library_error));
          break;
        default:
          break;
      }
    }
  }

  amqp_channel_t allocChannel() {
    if (used_.empty()) used_.assign(channelMax_ + 1, false);
    for (int i = 0; i < channelMax_; ++i) {
      nextChannel_ = nextChannel_ % channelMax_ + 1;
      if (!used_[nextChannel_]) {
        used_[nextChannel_] = true;
        return static_cast<amqp_channel_t>(nextChannel_);
      }
    }
    return 0;
  }
  void freeChannel(amqp_channel_t ch) {
    if (ch < used_.size()) used_[ch] = false;
  }

  // Opens a new channel; on error nothing stays allocated.
  Error openChannel(amqp_channel_t& ch) {
    if (dead_) return dead_;
    ch = allocChannel();
    if (!ch) return Error::New("channel id space exhausted");
    amqp_channel_open(conn_, ch);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      Error err = Error::New(replyText(r));
      abandonChannel(ch, r);
      return err;
    }
    return {};
  }

  // Closes a channel after a failed request `r` and frees its id.
  void abandonChannel(amqp_channel_t ch, const amqp_rpc_reply_t& r) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};  // the broker closed the channel: confirm
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    } else {
      checkConnection(r);
      if (!dead_) {
        amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
        checkConnection(amqp_get_rpc_reply(conn_));
      }
    }
    freeChannel(ch);
  }

  // Sends channel.open, basic.publish and channel.close in one go; the publish is complete when the
  // broker confirms the close. Publishes of several callers are thus in flight at the same time.
  void publish(const std::string& exchange, const std::string& key, std::span<const uint8_t> payload,
               const Done& done) {
    if (dead_) return complete(done, dead_);
    amqp_channel_t ch = allocChannel();
    if (!ch) return complete(done, Error::New("channel id space exhausted"));
    amqp_channel_open_t open{amqp_empty_bytes};
    int rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_OPEN_METHOD, &open);
    if (rc == AMQP_STATUS_OK) {
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.content_type = amqp_cstring_bytes("text/plain");
      props.delivery_mode = 1;  // transient
      amqp_bytes_t body{payload.size(), const_cast<uint8_t*>(payload.data())};
      rc = amqp_basic_publish(conn_, ch, asBytes(exchange), asBytes(key), 0, 0, &props, body);
    }
    if (rc == AMQP_STATUS_OK) {
      amqp_channel_close_t close{AMQP_REPLY_SUCCESS, amqp_cstring_bytes("OK"), 0, 0};
      rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &close);
    }
    if (rc != AMQP_STATUS_OK) {
      complete(done, Error::New(amqp_error_string2(rc)));
      markDead(amqp_error_string2(rc));  // a frame could not be written: the connection is unusable
      return;
    }
    publishing_[ch] = done;
  }

  Error consume(const std::string& queue, const std::string& exchange, const std::string& key, int split,
                Handler handler) {
    amqp_channel_t ch = 0;
    if (Error err = openChannel(ch)) return err;
    auto fail = [&]() {
      amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
      Error err = Error::New(replyText(r));
      abandonChannel(ch, r);
      return err;
    };
    if (!amqp_queue_declare(conn_, ch, asBytes(queue), 0, 1, 0, 1, amqp_empty_table)) return fail();
    if (!amqp_exchange_declare(conn_, ch, asBytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table))
      return fail();
    if (!amqp_queue_bind(conn_, ch, asBytes(queue), asBytes(exchange), asBytes(key), amqp_empty_table)) return fail();
    if (!amqp_basic_qos(conn_, ch, 0, 1, 0)) return fail();
    if (!amqp_basic_consume(conn_, ch, asBytes(queue), asBytes(key), 0, 1, 0, amqp_empty_table)) return fail();

    auto sub = std::make_shared<Subscription>();
    sub->channel = ch;
    sub->tag = key;
    sub->split = split;
    sub->handler = std::move(handler);
    sub->task = std::thread([sub] { sub->run(); });
    subs_[ch] = sub;
    std::lock_guard l(mu_);
    reapFinished();
    allSubs_.push_back(std::move(sub));
    return {};
  }

  // Joins the delivery tasks of subscriptions that are over. Called with mu_ held.
  void reapFinished() {
    for (auto it = allSubs_.begin(); it != allSubs_.end();) {
      Subscription& s = **it;
      if (s.finished) {  // the task has returned: joining does not wait
        if (s.task.joinable()) s.task.join();
        it = allSubs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Cancels every consumer with this tag on its own channel and closes that channel.
  Error unsubscribe(const std::string& tag) {
    if (dead_) return dead_;
    Error first;
    for (auto& [ch, sub] : subs_) {
      if (sub->tag != tag || std::find(ending_.begin(), ending_.end(), ch) != ending_.end()) continue;
      amqp_basic_cancel(conn_, ch, asBytes(tag));
      amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        if (!first) first = Error::New(replyText(r));
        checkConnection(r);
        if (dead_) return first;
      }
      // Deliveries that arrived before the cancel was confirmed still reach the handler.
      amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
      amqp_rpc_reply_t c = amqp_get_rpc_reply(conn_);
      checkConnection(c);
      if (dead_) return first ? first : Error::New(replyText(c));
      ending_.push_back(ch);
    }
    return first;
  }

  Error closeConnection() {
    amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    markDead({});
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return Error::New(replyText(r));
    return {};
  }

  amqp_connection_state_t conn_;
  RabbitMQConfig cfg_;
  RabbitOptions opts_;
  int wake_ = -1;
  std::thread owner_;
  std::once_flag shutdownOnce_;

  std::mutex mu_;  // guards tasks_, stopping_, allSubs_
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Subscription>> allSubs_;

  // Owner-thread state.
  Error dead_;
  int channelMax_ = 0;
  int heartbeat_ = 0;
  int nextChannel_ = 0;
  std::vector<bool> used_;
  std::map<amqp_channel_t, std::shared_ptr<Subscription>> subs_;
  std::vector<amqp_channel_t> ending_;
  std::map<amqp_channel_t, Partial> partial_;
  std::map<amqp_channel_t, Done> publishing_;  // publishes waiting for their close-ok
  std::set<amqp_channel_t> closingIds_;
  Clock::time_point lastRead_;

  // Connection state and acknowledged delivery.
  DeliveryListener* listener_ = nullptr;
  std::function<void(bool)> state_;
  std::chrono::milliseconds longestRetry_;
  std::string where_;                // host:port, for the texts of losses
  bool connected_ = false;           // guarded by mu_: SendAcked is accepted
  uint64_t gen_ = 0;                 // written under mu_ by the owner thread: counts connections
  bool closing_ = false;             // the clean-up closes the connection
  bool down_ = false;                // a Down was told and no Up since
  std::optional<std::string> lost_;  // a loss to tell, with its reason
  int attempt_ = 0;
  Clock::time_point nextAttempt_;
  amqp_channel_t confirmCh_ = 0;
  struct Unconfirmed {
    uint64_t token;
    bool done;
  };
  std::deque<Unconfirmed> unconfirmed_;  // by delivery tag, from firstTag_
  uint64_t firstTag_ = 1;
};

}  // namespace

NewResult NewRabbitClientWithOptions(const RabbitMQConfig& cfg, const RabbitOptions& opts, const Reliable& reliable) {
  amqp_connection_state_t conn = nullptr;
  if (!reliable.listener) {  // the buffer's backend connects on its owner thread, when it can
    std::string text = openConnection(cfg, opts, opts.timeout, conn);
    if (!text.empty()) return NewResult{nullptr, nullptr, Error::Wrap("创建AMQP客户端错误: " + text, Error::New(text))};
  }
  auto q = std::make_shared<Rabbit>(conn, cfg, opts, reliable);
  Cleanup cleanup = [q] { q->shutdown(true); };
  return {q, cleanup, {}};
}

NewResult NewRabbitClient(const RabbitMQConfig& cfg, const Reliable& reliable) {
  return NewRabbitClientWithOptions(cfg, RabbitOptions{}, reliable);
}

}  // namespace mq
