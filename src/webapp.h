// The embedded pages and files.
#pragma once

#include <string>
#include <string_view>

#include "config.h"
#include "net/http.h"

namespace vorn {

std::string apiBaseFromCookiePath(std::string_view path);
std::string injectAPIBase(std::string_view content, std::string_view base);
// Looks a file up by its bare name ("login.html"); null when absent.
const std::string_view* embeddedFile(std::string_view name);

class webApp {
 public:
  explicit webApp(const Config& cfg);

  net::awaitable<void> rootPage(net::Request& r, net::ResponseWriter& w) const;
  net::awaitable<void> serveHTML(net::Request& r, net::ResponseWriter& w, std::string_view file) const;
  net::awaitable<void> staticFiles(net::Request& r, net::ResponseWriter& w) const;
  const std::string& apiBase() const { return apiBase_; }

 private:
  const Config& cfg_;
  std::string apiBase_;
};

net::awaitable<void> writeNotFound(net::ResponseWriter& w);

}  // namespace vorn
