/*
 * Runs Mosquitto and RabbitMQ brokers on loopback ports as child processes of a test, and makes
 * certificates for their TLS listeners with openssl. The broker constructors pick the ports and
 * write the configuration; Start then launches the server through Spawned and waits until its
 * ports accept connections. Ports and directories belong to the broker object, not to one run, so
 * a broker started again comes back at the same place.
 */
#include "support/broker_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"

extern char** environ;

namespace tarvex::testing {
namespace fs = std::filesystem;
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The brokers drop root for users of their own: they must reach dir.
void OpenUp(const fs::path& dir) {
  // One ancestor without the execute bit shuts other users out, so each directory from dir up to
  // the temporary directory, itself excluded, is opened: for /tmp/a/b that is b, then a.
  const fs::path tmp = fs::temp_directory_path();
  for (fs::path p = dir; !p.empty() && p != tmp && p != p.root_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
}

// Changes the owner of the whole tree; dir has a call of its own because the iterator does not
// visit its root. Without such a user nothing changes.
void GiveTo(const fs::path& dir, const char* user) {
  const passwd* pw = ::getpwnam(user);
  if (pw == nullptr) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    (void)::chown(it->path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  (void)::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
}

std::map<std::string, std::string> PathOnly() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}};
}

}  // namespace

// Makes two authorities: ca signs the server and client certificates, other-ca signs neither, so a
// client trusting only other-ca must reject the server. The script's set -e turns a failed openssl
// call into a non-zero exit, which comes back as nullopt, with the output in error when that is
// given.
std::optional<TestPki> MakeTestPki(const std::string& dir, std::string* error) {
  fs::create_directories(dir);
  OpenUp(dir);
  // EC keys: quick to make; certificates valid for two days.
  const std::string script = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 2 -subj "/CN=$2"; }
leaf() {
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2"
  printf '%s\n' "$3" "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" -days 2 -extfile "$1.ext"
}
ca ca "tarvex test CA"
ca other-ca "tarvex unrelated CA"
leaf server localhost "subjectAltName=DNS:localhost" "extendedKeyUsage=serverAuth"
leaf client tarvex-test-client "basicConstraints=CA:FALSE" "extendedKeyUsage=clientAuth"
chmod 644 ./*.key ./*.crt
)";
  // dir is passed as $1, after sh as $0, rather than pasted into the script, so spaces or quotes
  // in it are not parsed by the shell.
  ProcessResult r = RunProcess({"/bin/sh", "-c", script, "sh", dir}, "", PathOnly(), std::chrono::seconds(60));
  if (r.exit_code != 0) {
    if (error) *error = "openssl: " + r.out + r.err;
    return std::nullopt;
  }
  const fs::path d(dir);
  return TestPki{(d / "ca.crt").string(),     (d / "other-ca.crt").string(), (d / "server.crt").string(),
                 (d / "server.key").string(), (d / "client.crt").string(),   (d / "client.key").string()};
}

Spawned::Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& out_file) {
  // setpriv ties the process to this one (SIGKILL when the test process
  // ends); env adds the variables.
  std::vector<std::string> full{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/env"};
  // With A=1 in env and prog as argv the command is setpriv --pdeathsig KILL -- env A=1 prog. Both
  // helpers replace themselves by exec, so pid_ becomes the pid of prog itself.
  for (const auto& [k, v] : env) full.push_back(k + "=" + v);
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added: 1 is opened first, then 2 is made a copy of it. O_APPEND
  // keeps what earlier runs wrote.
  posix_spawn_file_actions_addopen(&files, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, signalled as one
  // A failed spawn leaves pid_ at -1, which Running and Kill take as no process. A missing program
  // does not show here, since setpriv is what gets spawned; it shows as a child that soon exits.
  if (::posix_spawn(&pid_, args[0], &files, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
}

Spawned::~Spawned() { Kill(SIGKILL); }

bool Spawned::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Signals the whole group through the negative pid. After SIGKILL it waits on past the timeout
// until the child is reaped, so that no zombie stays; after another signal a child still running
// at the timeout gives false.
bool Spawned::Kill(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  ::kill(-pid_, sig);
  const bool ended = WaitUntil([&] { return !Running(); }, timeout, std::chrono::milliseconds(10));
  if (sig == SIGKILL && !reaped_) {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  return ended || reaped_;
}

bool WaitListening(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [port] {
        // A new socket for each attempt, as one whose connect failed cannot portably be used
        // again.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      timeout, std::chrono::milliseconds(50));
}

MosquittoProcess::MosquittoProcess(const std::string& dir, const TestPki* pki)
    : dir_(dir), port_(FreePort()) {
  fs::create_directories(dir_);
  OpenUp(dir_);
  ::chmod(dir_.c_str(), 0777);  // its log, written after it dropped root
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (pki != nullptr) {
    tls_port_ = FreePort();
    client_cert_port_ = FreePort();
    auto tls = [&](int port, bool client_cert) {
      return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + pki->ca + "\ncertfile " + pki->serverCert +
             "\nkeyfile " + pki->serverKey + "\ntls_version tlsv1.2\nrequire_certificate " +
             (client_cert ? "true" : "false") + "\n";
    };
    conf += tls(tls_port_, false) + tls(client_cert_port_, true);
  }
  conf += "allow_anonymous true\npersistence false\nmax_queued_messages 100000\nlog_dest file " + dir_ +
          "/mosquitto.log\n";
  WriteAll(dir_ + "/mosquitto.conf", conf);
}

MosquittoProcess::~MosquittoProcess() { Kill(); }

bool MosquittoProcess::Start() {
  // Destroying the former process kills and reaps it before the new one binds the same ports.
  proc_.reset();
  proc_.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"},
                std::map<std::string, std::string>{}, dir_ + "/mosquitto.out");
  for (int port : {port_, tls_port_, client_cert_port_}) {
    if (port != 0 && !WaitListening(port, std::chrono::seconds(30))) return false;
  }
  return true;
}

// With a signal other than SIGKILL the broker has until the timeout of Spawned::Kill to end by
// itself; the reset then kills it.
void MosquittoProcess::Kill(int sig) {
  if (proc_) proc_->Kill(sig);
  proc_.reset();
}

std::string MosquittoProcess::Log() const { return ReadAll(dir_ + "/mosquitto.log") + ReadAll(dir_ + "/mosquitto.out"); }

RabbitProcess::RabbitProcess(const std::string& dir, const std::string& user, const std::string& password,
                             const TestPki* pki)
    : dir_(dir), port_(FreePort()), dist_port_(FreePort()) {
  static std::atomic<int> count{0};
  // The pid and the counter keep node names apart, across test processes and within one: the
  // second broker of process 4321 is tarvextest4321n2@localhost.
  node_ = "tarvextest" + std::to_string(::getpid()) + "n" + std::to_string(++count) + "@localhost";
  fs::create_directories(dir_ + "/mnesia");
  fs::create_directories(dir_ + "/log");
  OpenUp(dir_);
  std::string conf = "listeners.tcp.default = 127.0.0.1:" + std::to_string(port_) + "\ndefault_user = " + user +
                     "\ndefault_pass = " + password + "\nloopback_users = none\n";
  if (pki != nullptr) {
    tls_port_ = FreePort();
    conf += "listeners.ssl.default = 127.0.0.1:" + std::to_string(tls_port_) + "\nssl_options.cacertfile = " +
            pki->ca + "\nssl_options.certfile = " + pki->serverCert + "\nssl_options.keyfile = " + pki->serverKey +
            "\nssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n";
  }
  WriteAll(dir_ + "/rabbitmq.conf", conf);
  WriteAll(dir_ + "/enabled_plugins", "[].\n");
  // Comes after the files are written, so that they change owner too.
  GiveTo(dir_, "rabbitmq");
  env_ = {{"RABBITMQ_NODENAME", node_},
          {"RABBITMQ_NODE_PORT", std::to_string(port_)},
          {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
          {"RABBITMQ_MNESIA_BASE", dir_ + "/mnesia"},
          {"RABBITMQ_LOG_BASE", dir_ + "/log"},
          {"RABBITMQ_CONFIG_FILE", dir_ + "/rabbitmq.conf"},
          {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_ + "/enabled_plugins"},
          {"RABBITMQ_FEATURE_FLAGS_FILE", dir_ + "/feature_flags"},
          {"RABBITMQ_PID_FILE", dir_ + "/rabbit.pid"},
          {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"}};
}

RabbitProcess::~RabbitProcess() {
  // Asks the node by name to shut down in order; destroying Spawned then kills what remains of the
  // group.
  if (proc_ && proc_->Running()) Ctl({"stop"});
  proc_.reset();
}

bool RabbitProcess::Start(std::chrono::seconds timeout) {
  proc_.emplace(std::vector<std::string>{"/usr/sbin/rabbitmq-server"}, env_, dir_ + "/server.out");
  if (!WaitListening(port_, timeout)) return false;
  return tls_port_ == 0 || WaitListening(tls_port_, std::chrono::seconds(30));
}

// Restarts RabbitMQ inside the running Erlang node, so the operating system process stays the
// same. Success is judged by the ports accepting connections afterwards.
bool RabbitProcess::RestartApp(std::chrono::seconds timeout) {
  Ctl({"stop_app"}, timeout);
  Ctl({"start_app"}, timeout);
  if (!WaitListening(port_, timeout)) return false;
  return tls_port_ == 0 || WaitListening(tls_port_, std::chrono::seconds(30));
}

std::string RabbitProcess::Ctl(const std::vector<std::string>& args, std::chrono::seconds timeout) const {
  std::vector<std::string> argv{"/usr/sbin/rabbitmqctl", "-q", "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, "", PathOnly(), timeout).out;
}

// Each row holds a pid and a peer port, split at white space; client_port is the port at the
// client's end of the connection. The result is an Erlang pid, not one of the operating system,
// and empty when no row matches.
std::string RabbitProcess::ConnectionPid(int client_port) const {
  std::istringstream conns(Ctl({"list_connections", "--no-table-headers", "pid", "peer_port"}));
  for (std::string pid, peer; conns >> pid >> peer;) {
    if (peer == std::to_string(client_port)) return pid;
  }
  return "";
}

std::string RabbitProcess::Log() const {
  std::string out = ReadAll(dir_ + "/server.out");
  std::error_code ec;
  // With ec given, a log directory that cannot be opened adds nothing instead of throwing.
  for (const auto& f : fs::directory_iterator(dir_ + "/log", ec)) out += ReadAll(f.path().string());
  return out;
}

}  // namespace tarvex::testing
