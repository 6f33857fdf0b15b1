// The store-and-forward buffer (mq.buffer.dir): every message for the broker is appended to a log on
// disk first and leaves it only when the broker has acknowledged it. A forwarder thread sends the log
// in order, backlog first, with a bounded number of messages outstanding; after a connection loss it
// sends again what was not acknowledged (at least once, duplicates counted).
#pragma once

#include <chrono>
#include <memory>

#include "buffer/store.h"
#include "common/error.h"
#include "mq/mq.h"

namespace buffer {

struct Options {
  StoreOptions store;
  std::chrono::milliseconds syncInterval{1000};                         // for Sync::Interval
  uint64_t replayRate = 0;                                              // messages per second sent at most; 0: no cap
  size_t window = 1024;                                                 // messages outstanding at most
  std::chrono::milliseconds summaryInterval{std::chrono::seconds(10)};  // of the line about dropped points
};

// Options from the host configuration's mq.buffer section; an error names the bad key.
common::Result<Options> FromConfig(const mq::BufferConfig& cfg);

class Buffer;

// The buffer is an mq::MQ: publishing appends; subscriptions and callbacks go to the backend.
// Use: Open, make the backend with Reliable{buffer.get()}, Attach it, and Close at the stop.
class Buffer final : public mq::MQ, public mq::DeliveryListener {
 public:
  static common::Result<std::shared_ptr<Buffer>> Open(const Options& opts);
  ~Buffer() override;

  // Starts forwarding to the backend; `cleanup` is the backend's, run by Close.
  void Attach(std::shared_ptr<mq::MQ> backend, mq::Cleanup cleanup);
  // Stops forwarding, runs the backend's clean-up and writes the acknowledged position (what is
  // outstanding is sent again by the next process).
  void Close();

  // mq::MQ
  void Callback(std::shared_ptr<mq::Callback> cb) override;
  common::Error Consume(const common::Context& ctx, const mq::Topic& topic, int split, mq::Handler handler) override;
  common::Error Publish(const common::Context& ctx, const mq::Topic& topic, std::span<const uint8_t> payload) override;
  void PublishBatch(const common::Context& ctx, std::span<const Message> msgs, std::span<common::Error> errs) override;
  common::Error UnSubscription(const common::Context& ctx, const mq::Topic& topic) override;

  // mq::DeliveryListener
  void Acked(uint64_t token, const common::Error& err) override;
  void Up() override;
  void Down(const std::string& cause) override;

  // For tests: waits until nothing waits (true) or the time is up (false).
  bool WaitDrainedForTest(std::chrono::milliseconds limit);
  Stats StatsForTest();

 private:
  struct Impl;
  explicit Buffer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace buffer
