// The TLS stream over the socket: data both ways across many records, and a
// peer that goes away while the client writes (an error, not SIGPIPE's end of
// the test process).
#include <utility>  // before Boost.Asio

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/tls_socket.hpp"

namespace tarvex::pulsar {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A server context with a fresh self-signed EC certificate.
std::unique_ptr<asio::ssl::context> ServerContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

struct Pair {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::unique_ptr<asio::ssl::context> server_ctx = ServerContext();
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};  // verifies nothing: not what is tested here
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::ssl::stream<tcp::socket> server{io, *server_ctx};
  TlsSocket client{strand, client_ctx};
  error_code server_ec;
  error_code client_ec;

  // Connects and completes both handshakes.
  void Connect() {
    acceptor.async_accept(server.next_layer(), [this](error_code ec) {
      if (ec) {
        server_ec = ec;
        return;
      }
      server.async_handshake(asio::ssl::stream_base::server, [this](error_code hec) { server_ec = hec; });
    });
    asio::co_spawn(
        strand,
        [this]() -> asio::awaitable<void> {
          co_await client.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          co_await client.Handshake(client_ec);
        },
        asio::detached);
    io.run();
    io.restart();
  }
};

TEST(PulsarTlsSocket, CarriesDataBothWaysAcrossManyRecords) {
  Pair p;
  p.Connect();
  ASSERT_FALSE(p.server_ec) << p.server_ec.message();
  ASSERT_FALSE(p.client_ec) << p.client_ec.message();

  // Larger than a record and than the client's reads: partial reads and writes.
  std::string sent(300 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + 7);
  std::string echoed;
  std::string at_server(sent.size(), '\0');
  asio::async_read(p.server, asio::buffer(at_server), [&](error_code ec, std::size_t) {
    ASSERT_FALSE(ec) << ec.message();
    asio::async_write(p.server, asio::buffer(at_server), [](error_code wec, std::size_t) { ASSERT_FALSE(wec); });
  });
  asio::co_spawn(
      p.strand,
      [&]() -> asio::awaitable<void> {
        error_code ec;
        co_await p.client.WriteAll(sent.data(), sent.size(), ec);
        EXPECT_FALSE(ec) << ec.message();
        char buf[4096];
        while (echoed.size() < sent.size()) {
          const std::size_t n = co_await p.client.ReadSome(buf, sizeof buf, ec);
          if (ec) break;
          echoed.append(buf, n);
        }
        EXPECT_FALSE(ec) << ec.message();
      },
      asio::detached);
  p.io.run();
  EXPECT_TRUE(echoed == sent) << "echoed " << echoed.size() << " of " << sent.size() << " bytes, or different ones";
}

TEST(PulsarTlsSocket, PeerGoneWhileWritingIsAnErrorOfTheWrite) {
  Pair p;
  p.Connect();
  ASSERT_FALSE(p.server_ec) << p.server_ec.message();
  ASSERT_FALSE(p.client_ec) << p.client_ec.message();
  error_code ignored;
  p.server.next_layer().close(ignored);

  // Writes on until the loss shows; with write(2) the second would raise SIGPIPE.
  const std::string chunk(256 * 1024, 'x');
  error_code ec;
  int writes = 0;
  asio::co_spawn(
      p.strand,
      [&]() -> asio::awaitable<void> {
        while (!ec && writes < 200) {
          co_await p.client.WriteAll(chunk.data(), chunk.size(), ec);
          ++writes;
        }
      },
      asio::detached);
  p.io.run();
  EXPECT_TRUE(ec) << "all " << writes << " writes succeeded";
  // And reading reports the end too, without touching a closed descriptor.
  error_code closed_ec;
  p.client.next_layer().close(ignored);
  asio::co_spawn(
      p.strand,
      [&]() -> asio::awaitable<void> {
        char buf[16];
        co_await p.client.ReadSome(buf, sizeof buf, closed_ec);
      },
      asio::detached);
  p.io.restart();
  p.io.run();
  EXPECT_EQ(closed_ec, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace tarvex::pulsar
