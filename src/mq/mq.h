// The message queue contract: one publish/subscribe interface over MQTT, AMQP 0-9-1 and Kafka.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "mq/config.h"

namespace mq {

using common::Context;
using common::Error;

using Topic = std::vector<std::string>;  // topic segments, e.g. data, project, table, device

// Receives (topic, topic split by the backend's separator with the split count, payload).
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   std::span<const uint8_t> payload)>;

class MQ;

class Callback {
 public:
  virtual ~Callback() = default;
  virtual Error Connect(MQ& q) = 0;
  virtual Error Lost(MQ& q) = 0;
};

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual Error Consume(const Context& ctx, const Topic& topic, int split, Handler handler) = 0;
  // Publishes one message and returns the backend's result. No backend consults the deadline of
  // `ctx` (the AMQP backend reads only the exchange name from it, kExchangeKey); each waits on its own
  // terms: MQTT (QoS 0) until the bytes are in the socket, a stalled write ending after the ping
  // time-out; AMQP until the owner thread has handed the message to the connection; Kafka until
  // librdkafka reports the delivery.
  virtual Error Publish(const Context& ctx, const Topic& topic, std::span<const uint8_t> payload) = 0;
  // One message of a batch.
  struct Message {
    const Topic* topic;
    std::span<const uint8_t> payload;
  };
  // Publishes the messages in order; `errs[i]` becomes the result of `msgs[i]` (errs.size() ==
  // msgs.size()). A backend may write them together; each keeps its own result.
  virtual void PublishBatch(const Context& ctx, std::span<const Message> msgs, std::span<Error> errs) {
    for (size_t i = 0; i < msgs.size(); ++i) errs[i] = Publish(ctx, *msgs[i].topic, msgs[i].payload);
  }
  virtual Error UnSubscription(const Context& ctx, const Topic& topic) = 0;
  // Acknowledged delivery (a backend made with a DeliveryListener, see Reliable): sends one message
  // and returns without waiting; the listener's Acked(token, …) says later what became of it. An
  // error means nothing was sent (not connected: the listener's Up comes when it is worth trying
  // again). Backends made without a listener return an error.
  virtual Error SendAcked(const Topic& topic, std::span<const uint8_t> payload, uint64_t token);
  // One message of SendAckedBatch.
  struct AckedMessage {
    const Topic* topic;
    std::span<const uint8_t> payload;
    uint64_t token;
  };
  // Sends the messages in order, as SendAcked would one by one (a backend may write them together);
  // returns how many were sent before the first error, which `err` holds.
  virtual size_t SendAckedBatch(std::span<const AckedMessage> msgs, Error& err) {
    for (size_t i = 0; i < msgs.size(); ++i)
      if ((err = SendAcked(*msgs[i].topic, msgs[i].payload, msgs[i].token))) return i;
    return msgs.size();
  }
  // Whether the backend could ever send this message (its topic, its size); the buffer asks before
  // it keeps one, so that a message no broker takes is refused at once instead of blocking the rest.
  virtual Error CheckMessage(const Topic& topic, size_t payloadSize);
};

// What a backend made for the store-and-forward buffer tells its owner. The buffer keeps the
// messages, their order and the retries; the backend only sends and reports.
class DeliveryListener {
 public:
  virtual ~DeliveryListener() = default;
  // The broker holds the message sent with `token` (err empty), or refused it (err set; the buffer
  // sends it again later). Called at most once per SendAcked, on a backend thread, never after the
  // Down of the connection the message was sent on.
  virtual void Acked(uint64_t token, const Error& err) = 0;
  // A connection is ready for SendAcked. Everything not acknowledged before must be sent again.
  virtual void Up() = 0;
  // The connection is lost (or the first attempt failed): no acknowledgement comes for what is
  // outstanding. The backend keeps reconnecting.
  virtual void Down(const std::string& cause) = 0;
};

// Creation options of the buffer's backend: acknowledged delivery (MQTT QoS 1, AMQP publisher
// confirms, Kafka delivery reports), a creation that succeeds while the broker is down (the backend
// connects when it can and says so with Up), and reconnection pauses capped at `longestRetry`, with
// jitter.
struct Reliable {
  DeliveryListener* listener = nullptr;  // outlives the backend
  std::chrono::milliseconds longestRetry{std::chrono::seconds(5)};
  // Told every change of the connection (true: connected, false: lost or not reached), with or
  // without a listener, on a backend thread: once a backend made connected starts (true), then at
  // each loss and each reconnection. Honoured by the AMQP and Kafka backends.
  std::function<void(bool up)> state = nullptr;
};

using Cleanup = std::function<void()>;

struct NewResult {
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
  Error err;
};

// Selects the backend by `type` (case-insensitive): mqtt, rabbit or kafka; else "未知mq类型".
NewResult NewMQ(const Config& cfg);
// The same with acknowledged delivery for the store-and-forward buffer (reliable.listener set).
NewResult NewMQ(const Config& cfg, const Reliable& reliable);
NewResult NewMQTTClient(const MQTTConfig& cfg);

// Keep-alive and time-outs of the MQTT connection. The product runs with these values; tests
// shorten them to see a hung broker noticed in seconds.
struct MQTTTimings {
  std::chrono::milliseconds keepAlive{std::chrono::seconds(60)};
  std::chrono::milliseconds pingTimeout{std::chrono::seconds(10)};  // also the longest write stall
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(20)};
  std::chrono::milliseconds ackTimeout{std::chrono::seconds(10)};  // subscribe and unsubscribe
  // The clock of the keep-alive decisions (when to ping, when the broker is gone) and of the pauses
  // between reconnection attempts; null: the machine's. Tests move their own.
  std::shared_ptr<common::Clock> clock;
};
NewResult NewMQTTClient(const MQTTConfig& cfg, const MQTTTimings& timings, const Reliable& reliable = {});
NewResult NewRabbitClient(const RabbitMQConfig& cfg, const Reliable& reliable = {});
NewResult NewKafkaClient(const KafkaConfig& cfg, const Reliable& reliable = {});

// The pause before reconnection attempt `attempt` (0 first): doubling from `first`, capped at
// `longest`; with `jitter`, a random part of up to a quarter is taken off, so that many drivers that
// lost one broker do not come back in step.
std::chrono::milliseconds RetryPause(int attempt, std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                     bool jitter);

// Messages the MQTT backend (QoS 0, without the buffer) wrote after the broker last answered and before
// a connection loss: they may or may not have reached the broker. Counted over the process.
uint64_t PossiblyLostTotal();

// The MQTT clients made and not yet destroyed. A forgotten client stays reachable from its own I/O
// thread, so LeakSanitizer never reports it: the test binaries check this is zero at their end.
size_t OpenMQTTClientsForTest();

// The usual split with a limit: n > 0 at most n parts (the last holds the rest), 0 none, < 0 all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);

// Context key under which a writer may name the AMQP exchange for one publish.
inline constexpr int kExchangeKey = 50;

}  // namespace mq
