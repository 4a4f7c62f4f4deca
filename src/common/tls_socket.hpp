#pragma once
// A TLS client stream that OpenSSL reads from and writes to the TCP socket
// itself. asio's ssl::stream keeps two 17 KB record buffers of its own and a
// pair of 17 KB memory BIOs per connection for as long as it lives; here an
// idle connection holds no record buffer at all (they are released between
// records), which matters where many are open (the push consumer holds one per
// model; the MQTT client uses it too). The socket is owned and closed as
// usual; waits are the socket's own, on the owner's strand.
// One read and one write may be outstanding at once.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace tarvex {

class TlsSocket {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  // Called for each certificate of the peer's chain: whether it is accepted,
  // given OpenSSL's own verdict.
  using VerifyFn = std::function<bool(bool preverified, X509_STORE_CTX* store)>;

  TlsSocket(const Strand& strand, boost::asio::ssl::context& ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }
  // The peer's certificate is required and checked; `fn` sees each verdict.
  void set_verify(VerifyFn fn);

  // The client side of the handshake, once the socket is connected.
  boost::asio::awaitable<void> Handshake(boost::system::error_code& ec);
  // Some bytes (at least one) into [data, data + size), or an error: eof when
  // the peer closed cleanly.
  boost::asio::awaitable<std::size_t> ReadSome(char* data, std::size_t size, boost::system::error_code& ec);
  // All of [data, data + size), or an error.
  boost::asio::awaitable<void> WriteAll(const char* data, std::size_t size, boost::system::error_code& ec);

 private:
  // Waits for what OpenSSL asked for after a call that returned `ret`; false
  // with `ec` set when the call failed instead.
  boost::asio::awaitable<bool> Await(int ret, boost::system::error_code& ec);
  // Whether the socket is still open (else `ec` says it is not).
  bool Open(boost::system::error_code& ec);
  static int VerifyThunk(int preverified, X509_STORE_CTX* store);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  bool attached_ = false;  // the socket's descriptor handed to OpenSSL
  VerifyFn verify_;
};

}  // namespace tarvex
