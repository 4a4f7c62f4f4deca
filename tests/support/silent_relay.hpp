#pragma once
// A loopback TCP relay that can fall silent: it forwards every connection to a
// target, and Silence() stops it forwarding in both directions while every
// connection stays open (no FIN, no RST), as a stuck middlebox or a peer that
// hangs would. What arrives while silent is held, not dropped, so Resume()
// carries on where the stream stopped.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tarvex::testing {

class SilentRelay {
 public:
  struct Options {
    // Accept connections (the client's connect succeeds) but forward nothing
    // until Resume().
    bool silentFromStart = false;
    // The port to listen on (127.0.0.1); 0 takes a free one. A fixed port lets
    // the relay stand where a peer advertises itself, e.g. in front of a
    // server bound to 127.0.0.2 on the same port.
    int port = 0;
  };

  SilentRelay(std::string target_host, int target_port);
  SilentRelay(std::string target_host, int target_port, Options options);
  // Closes every connection and the listener.
  ~SilentRelay();
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  // Listens on 127.0.0.1 (a free port unless Options::port) and starts forwarding. False (with
  // the reason in error) when the port could not be had.
  bool Start(std::string* error = nullptr);
  // Closes the listener and every connection at once.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;

  // Once it returns, no further byte goes either way until Resume().
  void Silence();
  // Only the connections open now fall silent; later ones are forwarded (a
  // path that died while the peer itself still answers a new connection).
  void SilenceOpen();
  // Both kinds of silence end.
  void Resume();
  bool silenced() const;

  // Connections accepted so far, and those still open.
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }
  // Bytes forwarded client -> target and target -> client.
  std::uint64_t bytesUp() const { return bytes_up_.load(); }
  std::uint64_t bytesDown() const { return bytes_down_.load(); }

 private:
  void Run();

  std::string target_host_;
  int target_port_;
  Options options_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;  // held while bytes move, so Silence() waits for a forward under way
  bool silenced_ = false;
  int hold_below_ = 0;  // connections numbered below this are silent
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, open_{0};
  std::atomic<std::uint64_t> bytes_up_{0}, bytes_down_{0};
  std::thread thread_;
};

}  // namespace tarvex::testing
