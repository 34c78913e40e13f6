// Page files compiled into the program at build time.
#pragma once
#ifndef VORN_WEB_INTERNAL
#error "web internal header"
#endif

#include <span>
#include <string_view>

namespace vorn {

struct EmbeddedFile {
  std::string_view path;  // relative to webapp/, e.g. "login.html"
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace vorn
