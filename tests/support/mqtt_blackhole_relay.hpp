#pragma once
// A loopback TCP relay in front of a broker that can go silent: after
// Silence() it neither reads nor writes on any connection, in either
// direction, and closes none of them - a peer behind a relay that forwards
// nothing, as a dead route or a hung middlebox looks to the client.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex::testing {

class MqttBlackholeRelay {
 public:
  // Listens on 127.0.0.1 (port() once made) and relays every connection to
  // 127.0.0.1:target.
  explicit MqttBlackholeRelay(int target);
  ~MqttBlackholeRelay();
  MqttBlackholeRelay(const MqttBlackholeRelay&) = delete;
  MqttBlackholeRelay& operator=(const MqttBlackholeRelay&) = delete;

  int port() const { return port_; }
  // From now on nothing passes; the connections stay open.
  void Silence() { silent_ = true; }

 private:
  void Run();

  const int target_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written to end Run
  std::atomic<bool> silent_{false};
  std::thread thread_;
};

}  // namespace tarvex::testing
