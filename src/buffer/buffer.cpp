#include "buffer/buffer.h"

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "logger/logger.h"
#include "metrics/metrics.h"

namespace buffer {

using common::Error;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string seconds(Clock::duration d) { return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count()); }

metrics::BufferMetrics& gauges() { return metrics::Global().Process().buffer; }

}  // namespace

common::Result<Options> FromConfig(const mq::BufferConfig& c) {
  common::Result<Options> r;
  Options& o = r.value;
  o.store.dir = c.Dir;
  o.store.maxBytes = c.MaxBytes;
  o.store.maxAge = std::chrono::duration_cast<milliseconds>(c.MaxAge);
  if (c.WhenFull == "dropOldest" || c.WhenFull.empty()) {
    o.store.dropNewest = false;
  } else if (c.WhenFull == "dropNewest") {
    o.store.dropNewest = true;
  } else {
    r.err = common::Errorf("mq.buffer.whenFull: {} 不是 dropOldest 或 dropNewest", c.WhenFull);
    return r;
  }
  if (c.Sync == "interval" || c.Sync.empty()) {
    o.store.sync = Sync::Interval;
  } else if (c.Sync == "always") {
    o.store.sync = Sync::Always;
  } else if (c.Sync == "none") {
    o.store.sync = Sync::None;
  } else {
    r.err = common::Errorf("mq.buffer.sync: {} 不是 interval、always 或 none", c.Sync);
    return r;
  }
  if (c.MaxBytes < (4u << 20)) {
    r.err = common::Errorf("mq.buffer.maxBytes: {} 小于 4194304 (4 MiB)", c.MaxBytes);
    return r;
  }
  auto si = std::chrono::duration_cast<milliseconds>(c.SyncInterval);
  o.syncInterval = si.count() > 0 ? std::min(si, milliseconds(std::chrono::hours(1))) : milliseconds(1000);
  o.replayRate = c.ReplayRate;
  return r;
}

struct Buffer::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  Options opts;
  std::unique_ptr<Store> store;
  std::shared_ptr<mq::MQ> backend;

  // mu guards the store and everything below it; sendMu is held by the forwarder while it sends a
  // batch, and taken by Up and Down, so that no message of a batch read before a connection change
  // goes out on the next connection ahead of the messages it must follow.
  std::mutex mu;
  std::condition_variable cv;
  std::mutex sendMu;
  std::atomic<uint64_t> epoch{0};

  struct Entry {
    uint64_t seq;
    Position next;
    bool acked;
  };
  std::deque<Entry> inflight;  // in seq order (records skipped as corrupt leave gaps)
  Position sendPos;            // next record to send
  bool connected = false;
  bool stop = false;
  bool idle = false;  // the forwarder sleeps with nothing to do: an append wakes it
  const milliseconds gather{2};
  bool rewind = false;              // a refusal: send again from the acknowledged position
  Clock::time_point pausedUntil{};  // after a refusal or a failed send
  uint64_t maxSent = 0;             // seq after the highest ever sent
  uint64_t replayUntil = 0;         // acknowledgements below this seq count as replayed

  // One episode of buffering: from a loss (or a start with a backlog) until the backlog has drained.
  bool buffering = false;
  Clock::time_point bufferingSince{};
  uint64_t episodeAppended = 0, episodeReplayed = 0;
  std::string cause;

  // Dropped points since the last summary line, by reason.
  std::array<uint64_t, size_t(Drop::Count)> droppedSince{};
  Clock::time_point lastSummary = Clock::now();

  std::thread forwarder, flusher;
  std::condition_variable flushCv;
  mq::Cleanup backendCleanup;
  std::vector<Record> batch;
  std::vector<char> skip;  // per record of the batch: not to be sent (too old)
  std::vector<mq::MQ::AckedMessage> out;

  Entry* find(uint64_t seq) {
    auto it =
        std::lower_bound(inflight.begin(), inflight.end(), seq, [](const Entry& e, uint64_t s) { return e.seq < s; });
    return it != inflight.end() && it->seq == seq ? &*it : nullptr;
  }

  void countDrop(Drop why, uint64_t n) {
    if (!n) return;
    droppedSince[size_t(why)] += n;
    gauges().dropped[size_t(why)].Inc(n);
  }

  void updateGauges() {
    Stats st = store->GetStats();
    gauges().points.Set(int64_t(st.points));
    gauges().bytes.Set(int64_t(st.bytes));
    gauges().oldestMs.store(st.oldestMs);
  }

  // Called with mu held.
  void startBuffering(const std::string& why) {
    if (buffering) return;
    buffering = true;
    bufferingSince = Clock::now();
    episodeAppended = episodeReplayed = 0;
    cause = why;
    logger::Warnf("消息缓存: 消息队列不可用, 开始缓存, 目录={},待发={}, {}", opts.store.dir,
                  store->End().seq - store->Acked().seq, why);
  }

  void maybeDrained() {
    if (!buffering || !connected || !inflight.empty() || sendPos.seq < store->End().seq) return;
    buffering = false;
    logger::Infof("消息缓存: 积压已发完, 补发={},缓存期间新增={},用时={}", episodeReplayed, episodeAppended,
                  seconds(Clock::now() - bufferingSince));
  }

  void ackFront() {
    bool moved = false;
    Position p;
    while (!inflight.empty() && inflight.front().acked) {
      if (inflight.front().seq < replayUntil) {
        gauges().replayed.Inc();
        ++episodeReplayed;
      }
      p = inflight.front().next;
      inflight.pop_front();
      moved = true;
    }
    if (moved) store->Ack(p);
  }

  void rewindLocked() {
    inflight.clear();
    sendPos = store->Acked();
    epoch.fetch_add(1);
  }

  void forward() {
    std::unique_lock lk(mu);
    uint64_t sentThisSecond = 0;
    auto second = Clock::now();
    while (!stop) {
      auto now = Clock::now();
      if (rewind) {
        rewind = false;
        rewindLocked();
      }
      // The acknowledged position may have moved past the send position (segments dropped).
      if (sendPos.seq < store->Acked().seq && inflight.empty()) sendPos = store->Acked();
      bool rateOk = true;
      if (opts.replayRate) {
        if (now - second >= std::chrono::seconds(1)) second = now, sentThisSecond = 0;
        rateOk = sentThisSecond < opts.replayRate;
      }
      if (!connected || now < pausedUntil || inflight.size() >= opts.window || sendPos.seq >= store->End().seq ||
          !rateOk) {
        auto until = now + milliseconds(500);
        if (now < pausedUntil) until = std::min(until, pausedUntil);
        if (!rateOk) until = std::min(until, second + std::chrono::seconds(1));
        idle = true;
        cv.wait_until(lk, until);
        idle = false;
        if (!stop && forwarderHasWork()) {
          // Woken by an append: let the points of the next few frames gather, and send them together
          // (one write for many frames instead of one each; a few milliseconds of latency).
          lk.unlock();
          std::this_thread::sleep_for(gather);
          lk.lock();
        }
        continue;
      }
      size_t room = opts.window - inflight.size();
      if (opts.replayRate) room = std::min<size_t>(room, opts.replayRate - sentThisSecond);
      uint64_t corrupt = 0;
      if (Error e = store->Read(sendPos, std::min<size_t>(room, 512), 256 << 10, batch, corrupt)) {
        logger::Errorf("{}", e.Text());
        pausedUntil = now + std::chrono::seconds(1);
        continue;
      }
      if (corrupt) countDrop(Drop::Corrupt, corrupt);
      if (batch.empty()) {
        // Nothing readable before the end (a corrupt tail was cut): everything up to it is done.
        if (inflight.empty()) {
          Position end = store->End();
          if (sendPos.seq < end.seq) store->Ack(end);
          sendPos = store->End();
        }
        cv.wait_for(lk, milliseconds(50));
        continue;
      }
      int64_t cutoff = opts.store.maxAge.count() > 0 ? nowMs() - opts.store.maxAge.count() : INT64_MIN;
      uint64_t ep = epoch.load();
      skip.assign(batch.size(), 0);
      for (size_t i = 0; i < batch.size(); ++i) {
        const Record& r = batch[i];
        skip[i] = r.timeMs < cutoff;
        inflight.push_back(Entry{r.seq, r.next, bool(skip[i])});
        if (skip[i]) countDrop(Drop::Age, 1);
      }
      sendPos = batch.back().next;
      lk.unlock();
      size_t sentOk = 0;
      {
        std::lock_guard sl(sendMu);
        out.clear();
        for (size_t i = 0; i < batch.size(); ++i)
          if (!skip[i]) out.push_back(mq::MQ::AckedMessage{&batch[i].topic, batch[i].payload, batch[i].seq});
        sentOk = send(out, ep);
      }
      lk.lock();
      sentThisSecond += sentOk;
      ackFront();
      maybeDrained();
    }
  }

  // Sends `msgs` (called with sendMu held, mu not): a message no broker takes is dropped and the
  // rest go on; any other failure sends everything again from the acknowledged position once the
  // connection allows. Returns how many were sent.
  size_t send(std::span<const mq::MQ::AckedMessage> msgs, uint64_t ep) {
    size_t sent = 0;
    while (!msgs.empty() && epoch.load() == ep) {
      Error e;
      size_t n = backend->SendAckedBatch(msgs, e);
      for (size_t i = 0; i < n; ++i) {
        if (msgs[i].token < maxSent) gauges().duplicates.Inc();
        maxSent = std::max(maxSent, msgs[i].token + 1);
      }
      sent += n;
      if (n == msgs.size()) break;
      const mq::MQ::AckedMessage& bad = msgs[n];
      std::lock_guard g(mu);
      if (backend->CheckMessage(*bad.topic, bad.payload.size())) {
        countDrop(Drop::Refused, 1);
        logger::Errorf("消息缓存: 消息无法发送, 已丢弃, topic={}, {}", fmt::join(*bad.topic, "/"), e.Text());
        if (Entry* en = find(bad.token)) en->acked = true;
        msgs = msgs.subspan(n + 1);
        continue;
      }
      if (epoch.load() == ep) {
        rewindLocked();
        pausedUntil = Clock::now() + milliseconds(200);
      }
      break;
    }
    return sent;
  }

  // Whether the forwarder has something to do that it may be waiting for.
  bool forwarderHasWork() const {
    return connected && !stop && sendPos.seq < store->End().seq && inflight.size() < opts.window;
  }

  void flush() {
    std::unique_lock lk(mu);
    auto nextSync = Clock::now() + opts.syncInterval;
    while (!stop) {
      flushCv.wait_for(lk, milliseconds(200));
      auto now = Clock::now();
      if (opts.store.maxAge.count() > 0)
        countDrop(Drop::Age, store->DropOlderThan(nowMs() - opts.store.maxAge.count()));
      bool sync = now >= nextSync;
      if (sync) nextSync = now + opts.syncInterval;
      store->Flush(&lk, sync);
      updateGauges();
      maybeDrained();
      if (now - lastSummary >= opts.summaryInterval) {
        lastSummary = now;
        uint64_t total = 0;
        std::string parts;
        for (size_t i = 0; i < droppedSince.size(); ++i) {
          if (!droppedSince[i]) continue;
          total += droppedSince[i];
          parts += fmt::format("{}{}={}", parts.empty() ? "" : ",", DropLabel(Drop(i)), droppedSince[i]);
        }
        if (total) {
          logger::Errorf("消息缓存: 最近{}丢弃{}条数据, 原因: {}", seconds(opts.summaryInterval), total, parts);
          droppedSince.fill(0);
        }
      }
    }
  }

  // Appends; errs[i] for each message (empty: kept).
  void append(std::span<const mq::MQ::Message> msgs, std::span<Error> errs) {
    thread_local std::vector<buffer::Message> in;
    thread_local std::vector<size_t> which;
    thread_local std::unique_ptr<bool[]> ok;
    thread_local size_t okCap = 0;
    in.clear();
    which.clear();
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (Error e = backend ? backend->CheckMessage(*msgs[i].topic, msgs[i].payload.size()) : Error()) {
        errs[i] = std::move(e);
        continue;
      }
      in.push_back(buffer::Message{std::span<const std::string>(*msgs[i].topic), msgs[i].payload});
      which.push_back(i);
    }
    if (in.empty()) return;
    if (okCap < in.size()) ok.reset(new bool[okCap = in.size() * 2]);
    Drop why = Drop::Full;
    uint64_t evicted = 0;
    size_t kept = 0;
    bool notify = false;
    {
      std::lock_guard lk(mu);
      store->Append(in, nowMs(), std::span<bool>(ok.get(), in.size()), why, evicted);
      countDrop(Drop::Full, evicted);
      for (size_t k = 0; k < in.size(); ++k) {
        if (ok[k]) {
          ++kept;
          continue;
        }
        countDrop(why, 1);
        errs[which[k]] =
            Error::Wrap(fmt::format("消息缓存: 数据已丢弃({})", DropLabel(why)), common::AlreadyReported());
      }
      if (kept && !connected) startBuffering(cause.empty() ? "未连接" : cause);
      if (buffering) episodeAppended += kept;
      // The forwarder is woken once when it sleeps with nothing to do; while it works, it finds
      // what was appended meanwhile by itself.
      if (kept && idle && forwarderHasWork()) {
        idle = false;
        notify = true;
      }
    }
    if (notify) cv.notify_one();
  }
};

Buffer::Buffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Buffer::~Buffer() { Close(); }

common::Result<std::shared_ptr<Buffer>> Buffer::Open(const Options& opts) {
  using R = common::Result<std::shared_ptr<Buffer>>;
  auto impl = std::make_unique<Impl>(opts);
  auto s = Store::Open(opts.store);
  if (s.err) return R{nullptr, s.err};
  impl->store = std::move(s.value);
  impl->sendPos = impl->store->Acked();
  // What an earlier process had outstanding may have reached the broker: at most a window past the
  // acknowledged position (and what was acknowledged after the cursor was last written).
  impl->maxSent = std::min(impl->store->End().seq, impl->store->Acked().seq + opts.window);
  impl->replayUntil = impl->store->End().seq;
  gauges().enabled.store(true);
  impl->updateGauges();
  uint64_t waiting = impl->store->End().seq - impl->store->Acked().seq;
  logger::Infof("消息缓存: 启用, 目录={},待发={}", opts.store.dir, waiting);
  return R{std::shared_ptr<Buffer>(new Buffer(std::move(impl))), {}};
}

void Buffer::Attach(std::shared_ptr<mq::MQ> backend, mq::Cleanup cleanup) {
  Impl& m = *impl_;
  m.backend = std::move(backend);
  m.backendCleanup = std::move(cleanup);
  m.forwarder = std::thread([&m] { m.forward(); });
  m.flusher = std::thread([&m] { m.flush(); });
}

void Buffer::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.stop) return;
    m.stop = true;
  }
  m.cv.notify_all();
  m.flushCv.notify_all();
  // The backend's clean-up ends a send that waits on a broker that stopped reading.
  if (m.backendCleanup) m.backendCleanup();
  if (m.forwarder.joinable()) m.forwarder.join();
  if (m.flusher.joinable()) m.flusher.join();
  std::unique_lock lk(m.mu);
  m.store->Flush(&lk, true);
  m.updateGauges();
}

void Buffer::Callback(std::shared_ptr<mq::Callback> cb) { impl_->backend->Callback(std::move(cb)); }

Error Buffer::Consume(const common::Context& ctx, const mq::Topic& topic, int split, mq::Handler handler) {
  return impl_->backend->Consume(ctx, topic, split, std::move(handler));
}

Error Buffer::UnSubscription(const common::Context& ctx, const mq::Topic& topic) {
  return impl_->backend->UnSubscription(ctx, topic);
}

Error Buffer::Publish(const common::Context&, const mq::Topic& topic, std::span<const uint8_t> payload) {
  Message m{&topic, payload};
  Error err;
  impl_->append(std::span<const Message>(&m, 1), std::span<Error>(&err, 1));
  return err;
}

void Buffer::PublishBatch(const common::Context&, std::span<const Message> msgs, std::span<Error> errs) {
  impl_->append(msgs, errs);
}

void Buffer::Acked(uint64_t token, const Error& err) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  Impl::Entry* en = m.find(token);
  if (!en) return;  // from before a rewind
  if (err) {
    // Refused by the broker: everything from the acknowledged position goes again after a pause.
    logger::Warnf("消息缓存: 消息队列拒收, 稍后重发, {}", err.Text());
    m.rewind = true;
    m.pausedUntil = Clock::now() + std::chrono::seconds(1);
    m.cv.notify_all();
    return;
  }
  en->acked = true;
  if (en == &m.inflight.front()) {
    bool wasFull = m.inflight.size() >= m.opts.window;
    m.ackFront();
    m.maybeDrained();
    // The forwarder waits for room only when the window was full.
    if (wasFull && m.forwarderHasWork()) m.cv.notify_one();
  }
}

void Buffer::Up() {
  Impl& m = *impl_;
  std::lock_guard sl(m.sendMu);
  std::lock_guard lk(m.mu);
  m.rewindLocked();
  m.connected = true;
  m.replayUntil = m.store->End().seq;
  metrics::Global().Process().queueConnected.store(1);
  m.cv.notify_all();
}

void Buffer::Down(const std::string& cause) {
  Impl& m = *impl_;
  std::lock_guard sl(m.sendMu);
  std::lock_guard lk(m.mu);
  m.connected = false;
  m.rewindLocked();
  metrics::Global().Process().queueConnected.store(0);
  m.cause = cause;
  // Close ends the backend's connection: a stop, not an outage.
  if (!m.stop) m.startBuffering(cause);
}

bool Buffer::WaitDrainedForTest(milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->store->Acked().seq >= impl_->store->End().seq) return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

Stats Buffer::StatsForTest() {
  std::lock_guard lk(impl_->mu);
  return impl_->store->GetStats();
}

}  // namespace buffer
