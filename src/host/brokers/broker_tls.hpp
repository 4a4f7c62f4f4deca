#pragma once
// TLS to the platform's brokers: the settings, the OpenSSL context they make,
// and a probe that names the reason when a handshake fails (the broker
// clients themselves only say that it did).
#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include "common/error.hpp"

namespace tarvex::host {

struct BrokerTls {
  bool enabled = false;
  // Trusted alone when set (a private broker CA).
  std::string caFile;
  // Without caFile: the system roots and this bundle (tls.caFile, the one the
  // push service and the AEP gateway trust as well).
  std::string extraCaFile;
  std::string certFile;  // client certificate chain, optional
  std::string keyFile;   // its key; empty: the key is in certFile
  bool hostnameVerification = true;
};

// Whether every file the settings name can be read, and they fit together (a
// key needs a certificate). The error names the file.
Error CheckTlsFiles(const BrokerTls& tls);

// Sets up ctx for a connection to host: TLS 1.2 at least, the trusted CAs, the
// client certificate, peer verification always and, when asked for, the host
// name (or IP address) in the certificate.
Error ConfigureTlsContext(SSL_CTX* ctx, const std::string& host, const BrokerTls& tls);

// The system's CA directory, as OpenSSL finds it (SSL_CERT_DIR or its default).
std::string SystemCertDir();

// Connects to host:port and makes a TLS handshake as the broker clients would.
// No error when it succeeds; otherwise why not ("connection refused",
// "certificate verify failed: unable to get local issuer certificate",
// "certificate verify failed: hostname mismatch", ...).
Error ProbeTls(const std::string& host, int port, const BrokerTls& tls, std::chrono::milliseconds timeout);

}  // namespace tarvex::host
