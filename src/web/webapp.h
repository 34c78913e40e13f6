// The embedded pages and files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/config.h"
#include "net/http.h"
#include "net/server/router.h"

namespace vorn {

class AuthManager;

std::string apiBaseFromCookiePath(std::string_view path);
std::string injectAPIBase(std::string_view content, std::string_view base);
// Looks a file up by its bare name ("login.html"); null when absent.
const std::string_view* embeddedFile(std::string_view name);

class WebApp {
 public:
  // Without a manager the sign-in endpoints and the login page's session
  // check are unavailable.
  explicit WebApp(const Config& cfg, AuthManager* auth = nullptr);

  net::awaitable<void> rootPage(net::Request& r, net::ResponseWriter& w) const;
  net::awaitable<void> serveHTML(net::Request& r, net::ResponseWriter& w, std::string_view file) const;
  net::awaitable<void> staticFiles(net::Request& r, net::ResponseWriter& w) const;

  // The pages and sign-in endpoints (web_routes.cpp); the embedded files
  // answer every path no other route takes, so they go in last.
  Status addRoutes(net::Router& r);
  Status addFallbackRoute(net::Router& r);

  // Sign-in (sign_in.cpp).
  net::awaitable<void> loginPage(net::Request& r, net::ResponseWriter& w) const;
  net::awaitable<void> apiLogin(net::Request& r, net::ResponseWriter& w) const;
  net::awaitable<void> apiLogout(net::Request& r, net::ResponseWriter& w) const;
  net::awaitable<void> apiMe(net::Request& r, net::ResponseWriter& w) const;
  net::awaitable<void> apiChangePassword(net::Request& r, net::ResponseWriter& w) const;

 private:
  const Config& cfg_;
  AuthManager* auth_;
  std::string apiBase_;
  std::map<std::string_view, std::string, std::less<>> etags_;  // by file name, from the content
};

}  // namespace vorn
