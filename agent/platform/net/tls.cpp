/*
 * Takes an outgoing connection from URL text to an encrypted stream, one coroutine or call per
 * step. parseUrl splits the URL, then dialTcp connects directly or proxyConnect uses dialTcp to
 * reach a proxy and asks it for a tunnel. For secure URLs, tlsHandshake then runs over that
 * stream, whose context comes from TlsContexts::client. The steps take the same absolute deadline,
 * so time spent in one is gone for the next. Boost and OpenSSL error codes go through netError,
 * which gives callers a stable code to branch on.
 */
#include "agent/platform/net/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include "agent/platform/net/net_internal.h"

namespace vantle::net {

using tcp = asio::ip::tcp;
// With this token an awaited operation returns its error code as the first tuple element instead
// of throwing, so failures stay in the Result flow.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The error's code stays empty unless the failure is a time-out, a cancellation or a lost
// connection; other failures are told apart by message alone. A timed-out connect to a:443 reads
// "dial a:443: timeout".
Error netError(std::string_view op, const boost::system::error_code& ec) {
  std::string code;
  // Beast reports its own expires_at timer with one code, the operating system's connect time-out
  // arrives as the other.
  if (ec == beast::error::timeout || ec == asio::error::timed_out) {
    return Error(fmt::format("{}: timeout", op), std::string(kTimeout));
  }
  if (ec == asio::error::operation_aborted) code = std::string(kCanceled);
  // A truncated stream means the peer dropped TCP without TLS's closing alert, which callers
  // should see as a closed connection too.
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated) {
    code = std::string(kClosed);
  }
  std::string msg = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's reason string, e.g. "certificate verify failed".
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    // OpenSSL returns null for a reason it has no text for; the generic string in buf then serves
    // as the message.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    msg = reason ? reason : buf;
  }
  return Error(fmt::format("{}: {}", op, msg), code);
}

TlsContexts::TlsContexts() {
  // OpenSSL's exit-time clean-up is registered here at the latest, so a cache held by a
  // static (a function's shared client) is freed before it runs.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr);
}

// The lock is held during the load, so simultaneous first callers for one caFile load it once and
// the others wait. Callers share ownership, so a context outlives this cache if a connection still
// needs it.
Result<std::shared_ptr<asio::ssl::context>> TlsContexts::client(const TlsOptions& options) {
  std::lock_guard lock(mu_);
  // Indexing inserts a null entry when there is none, which is why the failure path has to erase
  // it.
  auto& slot = byCaFile_[options.caFile];
  if (slot) return slot;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // With these versions ruled out, a handshake can settle only on TLS 1.2 or newer.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  if (options.caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(options.caFile, ec);
  }
  if (ec) {
    // This ends the life of what `slot` refers to, so `slot` must not be used afterwards.
    byCaFile_.erase(options.caFile);
    return std::unexpected(netError("load trust store", ec));
  }
  // OpenSSL clients do not enforce verification by default: without this line an untrusted chain
  // would still complete the handshake. The host name is checked per connection, in tlsHandshake.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  slot = ctx;
  return ctx;
}

asio::awaitable<Status> dialTcp(beast::tcp_stream& stream, const std::string& host,
                                const std::string& port, const std::string& pinned,
                                std::chrono::steady_clock::time_point deadline) {
  std::string h = host, p = port;
  if (!pinned.empty()) {
    // Splitting at the last colon keeps IPv6 addresses whole: "[::1]:443" gives "[::1]" and "443",
    // and the brackets are then removed because the resolver wants the bare "::1".
    size_t colon = pinned.rfind(':');
    if (colon == std::string::npos) co_return fail(fmt::format("dial {}: missing port", pinned));
    h = pinned.substr(0, colon);
    p = pinned.substr(colon + 1);
    if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  }
  tcp::resolver resolver(stream.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(h, p, kTuple);
  if (rec) co_return std::unexpected(netError(fmt::format("dial {}:{}", h, p), rec));
  stream.expires_at(deadline);
  // The resolved endpoints are tried in turn until one accepts, all under the single expiry set
  // above.
  auto [cec, ep] = co_await stream.async_connect(results, kTuple);
  if (cec) co_return std::unexpected(netError(fmt::format("dial {}:{}", h, p), cec));
  // Small writes go out without waiting for earlier ones to be acknowledged. A failure here is
  // ignored, since the connection works without the option.
  stream.socket().set_option(tcp::no_delay(true), cec);
  co_return Status{};
}

// On success the stream carries raw bytes to and from host:port, ready for tlsHandshake with the
// target's name rather than the proxy's.
asio::awaitable<Status> proxyConnect(beast::tcp_stream& stream, const ProxyHop& hop, const std::string& host,
                                     const std::string& port, std::chrono::steady_clock::time_point deadline) {
  auto st = co_await dialTcp(stream, hop.host, hop.port, "", deadline);
  if (!st) co_return std::unexpected(st.error().wrap("proxy"));
  // parseUrl strips the brackets of IPv6 hosts, so they are restored here: "::1" and "443" become
  // "[::1]:443".
  const std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!hop.authorization.empty()) head += fmt::format("Proxy-Authorization: {}\r\n", hop.authorization);
  head += "\r\n";
  stream.expires_at(deadline);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  const std::string op = fmt::format("proxy {}:{} CONNECT {}", hop.host, hop.port, target);
  if (wec) co_return std::unexpected(netError(op, wec));
  // Reading the header can pull in bytes beyond its end; they stay in this buffer, which is local
  // and would lose them.
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::empty_body> parser;
  parser.skip(true);  // a 2xx reply to CONNECT has no body: the tunnel follows
  auto [rec, rn] = co_await beast::http::async_read_header(stream, buf, parser, kTuple);
  if (rec) co_return std::unexpected(netError(op, rec));
  const int status = parser.get().result_int();
  if (status < 200 || status > 299) co_return fail(fmt::format("{}: status {}", op, status));
  // Nothing may come before the server's first bytes, which answer ours.
  if (buf.size() > 0) co_return fail(fmt::format("{}: bytes before the tunnel", op));
  co_return Status{};
}

// Needs a connected stream. The name to verify has to be set before the handshake starts, and
// `host` must come without brackets, or an IPv6 address would be taken for a name.
asio::awaitable<Status> tlsHandshake(beast::ssl_stream<beast::tcp_stream>& stream,
                                     const std::string& host,
                                     std::chrono::steady_clock::time_point deadline) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (ec) {
    // SNI is sent for names only, never for IP addresses.
    if (!SSL_set_tlsext_host_name(ssl, host.c_str()) || !SSL_set1_host(ssl, host.c_str())) {
      co_return fail(fmt::format("tls {}: cannot set server name", host));
    }
  } else {
    // An address is matched against the certificate's IP entries, not its DNS names.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) {
      co_return fail(fmt::format("tls {}: cannot set address", host));
    }
  }
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) {
    // The handshake error only says that verification failed; this result says why, for instance
    // an expired certificate. When it is OK, the cause lies elsewhere, such as a time-out, and
    // netError describes it.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return fail(fmt::format("tls handshake: {}", X509_verify_cert_error_string(verify)));
    }
    co_return std::unexpected(netError("tls handshake", hec));
  }
  co_return Status{};
}

Result<UrlParts> parseUrl(std::string_view url) {
  UrlParts u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail(fmt::format("parse url {:?}: no scheme", url));
  for (char c : url.substr(0, sep)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string defaultPort;
  if (u.scheme == "http" || u.scheme == "ws") {
    defaultPort = "80";
  } else if (u.scheme == "https" || u.scheme == "wss") {
    defaultPort = "443";
    u.secure = true;
  } else {
    return fail(fmt::format("parse url {:?}: unsupported scheme", url));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // User information is dropped, so it reaches neither the host nor the Host header.
  if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("parse url {:?}: bad host", url));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) u.port = std::string(after.substr(1));
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return fail(fmt::format("parse url {:?}: no host", url));
  u.hostHeader = std::string(authority);
  if (u.port.empty()) u.port = defaultPort;
  if (u.port == defaultPort && authority.ends_with(":" + defaultPort)) {
    u.hostHeader = std::string(authority.substr(0, authority.size() - defaultPort.size() - 1));
  }
  u.target = target.empty() ? "/" : std::string(target);
  if (u.target.front() == '?') u.target = "/" + u.target;
  return u;
}

}  // namespace vantle::net
