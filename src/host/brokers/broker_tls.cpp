#include "host/brokers/broker_tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace tarvex::host {
namespace {

using Clock = std::chrono::steady_clock;

// The first queued OpenSSL error's reason (the cause; later entries are the
// callers that passed it on), and an empty queue after.
std::string OpenSslReason(const char* otherwise) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return otherwise;
  const char* reason = ERR_reason_error_string(first);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

bool Readable(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (in) return true;
  *why = std::strerror(errno);
  return false;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A connected TCP socket to host:port within the time left, or why not.
Result<int> Dial(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Error::Of(std::string("lookup: ") + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  std::string why = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    FdCloser s{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol)};
    if (s.fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int rc = ::connect(s.fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{s.fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (rc == 0) {
        why = "connection timed out";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (rc < 0 || err != 0) {
        why = std::strerror(rc < 0 ? errno : err);
        continue;
      }
    } else if (rc != 0) {
      why = std::strerror(errno);
      continue;
    }
    const int fd = s.fd;
    s.fd = -1;
    return fd;
  }
  return Error::Of("connect: " + why);
}

// Writes to a peer that has gone raise SIGPIPE; while the probe runs it stays
// pending on this thread and is taken back before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&old_, SIGPIPE) == 0) {
      timespec zero{0, 0};
      ::sigtimedwait(&pipe_, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

}  // namespace

Error CheckTlsFiles(const BrokerTls& tls) {
  if (!tls.keyFile.empty() && tls.certFile.empty()) return Error::Of("a key file without a certificate file");
  const std::pair<const std::string*, const char*> files[] = {
      {&tls.caFile, "CA file"},
      {tls.caFile.empty() ? &tls.extraCaFile : nullptr, "CA file"},
      {&tls.certFile, "certificate file"},
      {&tls.keyFile, "key file"},
  };
  for (const auto& [path, what] : files) {
    std::string why;
    if (path != nullptr && !path->empty() && !Readable(*path, &why)) {
      return Error::Of(std::string("cannot read the ") + what + " " + *path + ": " + why);
    }
  }
  return Error();
}

std::string SystemCertDir() {
  const char* env = std::getenv(X509_get_default_cert_dir_env());
  return env != nullptr && *env != '\0' ? env : X509_get_default_cert_dir();
}

Error ConfigureTlsContext(SSL_CTX* ctx, const std::string& host, const BrokerTls& tls) {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Error::Of("TLS 1.2: " + OpenSslReason("not supported"));
  }
  if (!tls.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, tls.caFile.c_str(), nullptr) != 1) {
      return Error::Of("CA file " + tls.caFile + ": " + OpenSslReason("cannot be loaded"));
    }
  } else {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Error::Of("system CA certificates: " + OpenSslReason("cannot be loaded"));
    }
    if (!tls.extraCaFile.empty() && SSL_CTX_load_verify_locations(ctx, tls.extraCaFile.c_str(), nullptr) != 1) {
      return Error::Of("CA file " + tls.extraCaFile + ": " + OpenSslReason("cannot be loaded"));
    }
  }
  if (!tls.certFile.empty()) {
    const std::string& key = tls.keyFile.empty() ? tls.certFile : tls.keyFile;
    if (SSL_CTX_use_certificate_chain_file(ctx, tls.certFile.c_str()) != 1) {
      return Error::Of("certificate file " + tls.certFile + ": " + OpenSslReason("cannot be loaded"));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error::Of("key file " + key + ": " + OpenSslReason("cannot be loaded"));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return Error::Of("key file " + key + ": " + OpenSslReason("does not match the certificate"));
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (tls.hostnameVerification) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const int ok = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) return Error::Of("host name " + host + ": " + OpenSslReason("cannot be verified"));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  return Error();
}

Error ProbeTls(const std::string& host, int port, const BrokerTls& tls, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error::Of(OpenSslReason("no TLS context"));
  if (Error err = ConfigureTlsContext(ctx.get(), host, tls)) return err;

  SigpipeBlock no_sigpipe;
  auto fd = Dial(host, port, deadline);
  if (!fd) return fd.error();
  FdCloser sock{*fd};
  // The handshake blocks, each read and write within the time given.
  ::fcntl(sock.fd, F_SETFL, ::fcntl(sock.fd, F_GETFL) & ~O_NONBLOCK);
  const auto ms = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return Error::Of(OpenSslReason("no TLS session"));
  if (!IsIpAddress(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set_fd(ssl.get(), sock.fd);
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    if (long v = SSL_get_verify_result(ssl.get()); v != X509_V_OK) {
      ERR_clear_error();
      return Error::Of(std::string("certificate verify failed: ") + X509_verify_cert_error_string(v));
    }
    const int e = SSL_get_error(ssl.get(), rc);
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return Error::Of(errno == EAGAIN || errno == EWOULDBLOCK ? "TLS handshake timed out"
                       : errno != 0                           ? std::string("TLS handshake: ") + std::strerror(errno)
                                                              : "connection closed during the TLS handshake");
    }
    return Error::Of("TLS handshake: " + OpenSslReason("failed"));
  }
  // Under TLS 1.3 a server refuses a client certificate only after the
  // handshake: a short look for its alert.
  timeval brief{0, 300000};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  char byte;
  ERR_clear_error();
  if (int n = SSL_peek(ssl.get(), &byte, 1); n <= 0 && SSL_get_error(ssl.get(), n) == SSL_ERROR_SSL) {
    return Error::Of("TLS: " + OpenSslReason("refused by the broker"));
  }
  ERR_clear_error();
  SSL_shutdown(ssl.get());
  return Error();
}

}  // namespace tarvex::host
