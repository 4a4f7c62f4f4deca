#pragma once
// Where each kind of record is published: an MQTT topic, or on RabbitMQ an
// exchange and routing key. The first level is always the project id.
#include <string>

namespace tarvex::host {

// The kinds of record that go to the chosen broker (forwarded logs always go
// over MQTT: host/publish/publish_topics.hpp).
enum class Stream { kData, kDriverEvent, kDriverRunLog };

struct Destination {
  std::string exchange;  // empty on MQTT
  std::string key;       // the topic, or the routing key on the exchange
  // For people: "data/p1/d1", or "exchange data key data.p1.d1".
  std::string Text() const;
};

class Routes {
 public:
  // "data/<project>/<node>", "driverEvent/<project>/<node>", "driverRunLog/<project>".
  static Routes Topics();
  // Exchange "data" with "data.<project>.<node>", and so on.
  static Routes Exchanges();

  // node is not used for run logs.
  Destination Route(Stream stream, const std::string& project, const std::string& node) const;

 private:
  explicit Routes(bool exchanges) : exchanges_(exchanges) {}
  bool exchanges_;
};

}  // namespace tarvex::host
