// The routes the pages and the sign-in endpoints answer.
#include "auth/auth.h"
#include "net/reply.h"
#include "net/server/router.h"
#include "web/webapp.h"

namespace vorn {

namespace {

net::Handler redirectTo(std::string target) {
  // The handler owns its target, as it outlives the call that registers it.
  return [target = std::move(target)](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> {
    redirectRelative(w, target);
    co_return;
  };
}

net::Handler page(const WebApp* app, std::string_view file) {
  // Keeps a pointer and a view, not copies: the app and the name's characters must outlive the
  // router. The names passed below are literals.
  return [app, file](net::Request& r, net::ResponseWriter& w) { return app->serveHTML(r, w, file); };
}

}  // namespace

Status WebApp::addRoutes(net::Router& r) {
  // Both wrappers hand the handler back unchanged when there is no auth manager, so the routes
  // exist either way.
  auto signedIn = [this](net::Handler h) { return auth_ ? auth_->requirePage(std::move(h)) : h; };
  auto api = [this](net::Handler h) { return auth_ ? auth_->requireSessionAPI(std::move(h)) : h; };
  auto pages = net::addRoutes(r, metrics::Route::Page, {
      {"GET /{$}", net::bindHandler(this, &WebApp::rootPage)},
      {"GET /login", net::bindHandler(this, &WebApp::loginPage)},
      {"GET /batch_login", signedIn(page(this, "batch_login.html"))},
      {"GET /single_login", page(this, "single_login.html")},
      {"GET /lookuser", page(this, "account.html")},
      {"GET /index.html", redirectTo("lookuser")},
      {"GET /accounts.html", redirectTo("batch_login")},
  });
  // A failure among the pages returns before any sign-in route is added.
  if (!pages) return pages;
  return net::addRoutes(r, metrics::Route::Auth, {
      {"POST /api/auth/login", net::bindHandler(this, &WebApp::apiLogin)},
      {"POST /api/auth/logout", net::bindHandler(this, &WebApp::apiLogout)},
      {"GET /api/auth/me", api(net::bindHandler(this, &WebApp::apiMe))},
      {"POST /api/auth/password", api(net::bindHandler(this, &WebApp::apiChangePassword))},
  });
}

Status WebApp::addFallbackRoute(net::Router& r) {
  // The pattern names no method, so staticFiles tells GET and HEAD from the rest itself.
  return net::addRoutes(r, metrics::Route::Static, {{"/", net::bindHandler(this, &WebApp::staticFiles)}});
}

}  // namespace vorn
