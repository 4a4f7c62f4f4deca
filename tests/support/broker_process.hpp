#pragma once
// Brokers of a test's own, for tests that need TLS listeners or kill and
// restart a broker: mosquitto and rabbitmq-server on free loopback ports with
// their files in a directory of the test, and a certificate authority made
// there with openssl.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::testing {

// PEM files made by MakeTestPki.
struct TestPki {
  std::string ca;                     // the CA the brokers' certificates chain to
  std::string otherCa;                // a CA that signed nothing here
  std::string serverCert, serverKey;  // for the name "localhost" only (no IP address)
  std::string clientCert, clientKey;  // signed by ca
};

// A CA, a server certificate for "localhost", a client certificate and a
// second, unrelated CA, in dir (readable by the brokers' own users). nullopt
// when openssl fails; what it said is in error.
std::optional<TestPki> MakeTestPki(const std::string& dir, std::string* error);

// A process in a group of its own, output to a file; SIGKILLed with the test
// process and when destroyed.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& out_file);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  bool Running();
  // Signals the group; waits up to timeout for the process itself to end.
  bool Kill(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Whether something accepts on 127.0.0.1:port within the timeout.
bool WaitListening(int port, std::chrono::milliseconds timeout);

// mosquitto with a plain listener, and with a PKI two TLS listeners (TLS 1.2
// at least): one that asks nothing of the client, one that requires a client
// certificate signed by the CA. The ports stay the same across restarts.
class MosquittoProcess {
 public:
  MosquittoProcess(const std::string& dir, const TestPki* pki = nullptr);
  ~MosquittoProcess();

  // Starts it (again) and waits until every listener accepts.
  bool Start();
  void Kill(int sig = 9);

  int port() const { return port_; }
  int tlsPort() const { return tls_port_; }
  int clientCertPort() const { return client_cert_port_; }
  std::string Log() const;

 private:
  std::string dir_;
  int port_ = 0, tls_port_ = 0, client_cert_port_ = 0;
  std::optional<Spawned> proc_;
};

// A rabbitmq-server node of its own (name, ports, database), with one user,
// a plain listener and with a PKI a TLS listener.
class RabbitProcess {
 public:
  RabbitProcess(const std::string& dir, const std::string& user, const std::string& password,
                const TestPki* pki = nullptr);
  // Stops the node.
  ~RabbitProcess();

  // Starts the node and waits until it accepts (it takes a while).
  bool Start(std::chrono::seconds timeout = std::chrono::seconds(180));
  // Restarts the broker inside the node (every connection ends, queues are
  // recovered) and waits until it accepts again.
  bool RestartApp(std::chrono::seconds timeout = std::chrono::seconds(120));
  // rabbitmqctl against this node; its standard output.
  std::string Ctl(const std::vector<std::string>& args,
                  std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  // The broker's id of the connection whose client port is client_port, or "".
  std::string ConnectionPid(int client_port) const;

  int port() const { return port_; }
  int tlsPort() const { return tls_port_; }
  const std::string& node() const { return node_; }
  std::string Log() const;

 private:
  std::string dir_, node_;
  int port_ = 0, tls_port_ = 0, dist_port_ = 0;
  std::map<std::string, std::string> env_;
  std::optional<Spawned> proc_;
};

}  // namespace tarvex::testing
