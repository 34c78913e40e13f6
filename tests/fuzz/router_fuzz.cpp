// One request through the router and the node's real handlers, over a
// connection held in memory, with a temporary database: a signed-in
// administrator, an API token and one companion account are in place, so
// guarded routes are reached too. The input is the raw request; "@SID@" and
// "@TOKEN@" in it stand for the session cookie's value and the API token.
// Upstream calls meet a closed loopback port. A handler must not throw, and
// any reply carries a status from 100 to 599.
#include <stdlib.h>

#include <boost/asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "app/node_app.h"
#include "base/logging.h"
#include "net/internal/head_parser.h"
#include "net/server/internal/request_head.h"
#include "net/server/server.h"
#include "support.h"

namespace asio = boost::asio;
using namespace vorn;
using fuzz::check;

namespace {

// The rest of the input after the head, framed by the head's parser.
class MemoryBody final : public net::BodySource {
 public:
  MemoryBody(net::HeadParser<true>& p, std::string_view rest) : p_(p), rest_(rest) {}
  net::awaitable<Result<size_t>> readSome(char* buf, size_t cap) override {
    while (!p_.is_done() && cap > 0) {
      p_.bodyData = buf;
      p_.bodySize = cap;
      boost::system::error_code ec;
      if (rest_.empty()) {
        p_.put_eof(ec);
      } else {
        size_t used = p_.put(asio::buffer(rest_.data(), rest_.size()), ec);
        rest_.remove_prefix(used);
      }
      size_t got = cap - p_.bodySize;
      if (ec == boost::beast::http::error::need_buffer) ec = {};
      if (ec) co_return Error(ec == boost::beast::http::error::need_more ? std::string("unexpected EOF") : ec.message());
      if (got > 0) co_return got;
    }
    co_return size_t{0};
  }

 private:
  net::HeadParser<true>& p_;
  std::string_view rest_;
};

struct Node {
  std::filesystem::path dir;
  Config cfg;
  BcryptCredentials creds{4};
  std::unique_ptr<Store> store;
  net::Loops loops{1};
  net::WorkerPools pools;
  std::unique_ptr<NodeApp> app;
  std::string sid, token;

  Node() {
    setLogSink([](std::string_view) {});
    dir = fuzz::scratchDir();
    std::ostringstream err;
    auto c = loadConfig({"-db", (dir / "vorn.db").string(), "-center-base", "http://127.0.0.1:9", "-log-requests=false",
                         "-ranklist-limit", "3"},
                        err);
    check(c.ok(), "config", err.str());
    cfg = *c;
    StoreDeps deps;
    deps.credentials = &creds;
    auto st = openStore(cfg.dbPath, cfg.nodeID, cfg.ranklistHourlyLimit, std::chrono::hours(1), deps);
    check(st.ok(), "store", "");
    store = std::move(*st);
    auto u = store->createUser("fuzzadmin", "Fuzz-pass1", "admin");
    check(u.ok(), "user", "");
    token = u->apiToken;
    Account a;
    a.xcxOpenid = "web_fuzz";
    a.ownerUserId = u->id;
    a.loginType = "qq";
    a.token = "tk";
    a.enabled = true;
    check(store->mergeAccount(a).ok(), "account", "");
    app = std::make_unique<NodeApp>(cfg, *store, loops, pools, std::chrono::steady_clock::now());
    check(app->routes().ok(), "routes", "");
    std::string body = R"({"username":"fuzzadmin","password":"Fuzz-pass1"})";
    auto r = serve("POST /api/auth/login HTTP/1.1\r\nHost: n\r\nOrigin: http://n\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string cookie = r.header().get("Set-Cookie");
    check(r.status() == 200 && cookie.starts_with(cfg.cookieName + "="), "sign-in", std::to_string(r.status()) + " " + r.body());
    sid = cookie.substr(cfg.cookieName.size() + 1, cookie.find(';') - cfg.cookieName.size() - 1);
  }

  net::BufferWriter serve(std::string_view in) {
    net::BufferWriter w;
    net::HeadParser<true> parser;
    parser.header_limit(64 * 1024);
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(in.data(), in.size()), ec);
    if (ec || !parser.is_header_done()) {
      w.writeHeader(0);
      return w;
    }
    net::Request req;
    net::takeRequestHead(parser, req, "127.0.0.1:40000");
    MemoryBody body(parser, in.substr(used));
    if (!parser.is_done()) req.body = &body;
    auto& ioc = loops.main();
    bool done = false;
    asio::co_spawn(ioc, app->router.serve(req, w), [&](std::exception_ptr e) {
      check(!e, "handler threw", in);
      done = true;
    });
    ioc.restart();
    while (!done) ioc.run_one();
    return w;
  }
};

std::string substitute(std::string s, std::string_view key, const std::string& value) {
  for (size_t p = 0; (p = s.find(key, p)) != std::string::npos; p += value.size()) s.replace(p, key.size(), value);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Node* node = new Node();  // lives to the end: the fuzzer exits without unwinding
  std::string in(reinterpret_cast<const char*>(data), size);
  in = substitute(substitute(std::move(in), "@SID@", node->sid), "@TOKEN@", node->token);
  auto w = node->serve(in);
  check(w.status() == 0 || (w.status() >= 100 && w.status() <= 599), "status out of range", in);
  return 0;
}
