// https:// upstreams: certificates verified against the trust store, the
// host name checked, SNI sent for names.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>

#include "net/client/client.h"

using namespace vorn;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using net::awaitable;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A certificate with its private key. The key stays at hand because a CA's key signs the leaves
// and a leaf's key is needed by the server.
struct Issued {
  Key key;
  Cert cert;
};

// A certificate for cn with the given subjectAltName, signed by issuer (self-
// signed CA when issuer is null).
Issued issue(const char* cn, const char* san, const Issued* issuer) {
  Issued out{Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), Cert(X509_new())};
  X509* x = out.cert.get();
  // The field counts from 0, so 2 means X.509 version 3, the version that may carry extensions.
  X509_set_version(x, 2);
  // Static, so that certificates issued by the same CA do not share a serial number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Valid from an hour ago until a day from now, so a small clock difference does not matter.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // For the CA the signer is the certificate itself. Its subject has to be set before this point,
  // because the next line copies it as the issuer name.
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here still has to be freed; -1 appends it
    // at the end.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  // san is used only in this branch, which is why the CA can be issued with a null one.
  if (issuer) {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, san);
    add(NID_ext_key_usage, "serverAuth");
  } else {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it.
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // BIO_get_mem_data only points into the BIO's own memory, so the text is copied before the BIO
  // is freed.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With a null cipher the key is written unencrypted, so loading it asks for no password.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Answers "ok" over TLS with the given leaf; records the SNI of each client.
struct TlsUpstream {
  TlsUpstream(asio::io_context& ioc, const Issued& leaf)
      : acc(ioc, {asio::ip::make_address("127.0.0.1"), 0}), ctx(ssl::context::tls_server) {
    std::string c = pem(leaf.cert.get()), k = pem(leaf.key.get());
    ctx.use_certificate_chain(asio::buffer(c));
    ctx.use_private_key(asio::buffer(k), ssl::context::pem);
    // The callback gets the address of sni, so this object must stay where it is while its context
    // is in use.
    SSL_CTX_set_tlsext_servername_arg(ctx.native_handle(), &sni);
    // OpenSSL wants a plain function pointer: the lambda captures nothing and reaches the vector
    // through arg. A client that sends no name is recorded as "", so that there is one entry per
    // handshake.
    SSL_CTX_set_tlsext_servername_callback(ctx.native_handle(), +[](SSL* s, int*, void* arg) -> int {
      const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
      static_cast<std::vector<std::string>*>(arg)->push_back(name ? name : "");
      return SSL_TLSEXT_ERR_OK;
    });
  }
  uint16_t port() const { return acc.local_endpoint().port(); }

  awaitable<void> serve() {
    while (true) {
      auto [ec, s] = co_await acc.async_accept(tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), conn(std::move(s)), asio::detached);
    }
  }
  awaitable<void> conn(tcp::socket s) {
    ssl::stream<tcp::socket> tls(std::move(s), ctx);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, tuple_awaitable);
    // A client that rejects the certificate can end the handshake here, which is expected in the
    // failing cases.
    if (ec) co_return;
    std::string buf;
    char tmp[1024];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      auto [e, n] = co_await tls.async_read_some(asio::buffer(tmp), tuple_awaitable);
      if (e) co_return;
      buf.append(tmp, n);
    }
    // "Connection: close" matches what conn() does: it serves one request and returns.
    static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(tls, asio::buffer(kReply), tuple_awaitable);
  }

  tcp::acceptor acc;
  ssl::context ctx;
  std::vector<std::string> sni;
};

}  // namespace

TEST(ClientTls, VerifiesChainAndHostNameAndSendsSNI) {
  Issued ca = issue("vorn test CA", nullptr, nullptr);
  Issued good = issue("localhost", "DNS:localhost,IP:127.0.0.1", &ca);
  Issued wrong = issue("other.example", "DNS:other.example", &ca);

  struct Case {
    const Issued* leaf;
    const char* host;
    bool trustCa;
    bool ok;
    const char* sni;  // what the upstream saw, "" for none
  };
  const Case cases[] = {
      {&good, "localhost", true, true, "localhost"},
      {&good, "127.0.0.1", true, true, ""},  // an address is checked, not sent as SNI
      {&wrong, "localhost", true, false, "localhost"},
      {&good, "localhost", false, false, "localhost"},  // the system store does not know the CA
  };
  for (const auto& c : cases) {
    // A new loop, upstream and client for each case, so that no trust setting or open connection
    // carries over to the next.
    asio::io_context ioc;
    TlsUpstream up(ioc, *c.leaf);
    std::string result;
    asio::co_spawn(ioc, up.serve(), asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          net::ClientLimits limits;
          if (c.trustCa) limits.extraCaPem = pem(ca.cert.get());
          auto ex = co_await asio::this_coro::executor;
          net::Client client(ex, limits);
          net::ClientRequest req;
          // Both host spellings lead to the loopback address; what differs is the name that the
          // certificate is checked against.
          req.url = "https://" + std::string(c.host) + ":" + std::to_string(up.port()) + "/api/x";
          auto r = co_await client.send(std::move(req));
          if (!r) {
            result = "error: " + r.error().text();
          } else {
            auto body = co_await (*r)->readAll(1024);
            result = body ? *body : "error: " + body.error().text();
          }
          // Stops serve() so that ioc.run() can return.
          up.acc.close();
        },
        asio::detached);
    ioc.run();
    if (c.ok) {
      EXPECT_EQ(result, "ok") << c.host;
    } else {
      EXPECT_NE(result.find("error: "), std::string::npos) << c.host << ": " << result;
      // A wrong host name and an unknown CA both end in this error, so the name check counts as
      // part of the verification.
      EXPECT_NE(result.find("certificate verify failed"), std::string::npos) << result;
    }
    // The name travels in the client's first handshake message, before it has seen the
    // certificate, so it is recorded in the failing cases as well.
    ASSERT_EQ(up.sni.size(), 1u) << c.host;
    EXPECT_EQ(up.sni[0], c.sni) << c.host;
  }
}
