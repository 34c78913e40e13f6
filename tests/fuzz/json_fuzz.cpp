// JSON body decoding, the reply encoder and the field rules: decoding never
// fails other than with an error value, the encoder's output decodes again
// to the same encoding, and the field readers take any value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fields.h"
#include "base/json.h"
#include "relay/center.h"

namespace {
void check(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vorn::json::decode_first(text);
  (void)vorn::decodeSaveLoginUserResult(text);
  if (!v) {
    check(!v.error().text().empty(), "error without text", std::string(text));
    return 0;
  }
  std::string once = vorn::json::encode(*v);
  auto again = vorn::json::decode_first(once);
  check(again.ok(), "encoder output does not decode", once);
  check(vorn::json::encode(*again) == once, "encoding not stable", once);
  if (v->is_object()) {
    const auto& obj = v->as_object();
    for (const auto& [k, val] : obj) {
      (void)vorn::strField(obj, k);
      (void)vorn::intField(obj, k, -1);
      check(vorn::json::find_key(obj, k) != nullptr, "key not found", std::string(k));
    }
    for (const char* k : {"xcx_openid", "detail", "status", "expires_in"}) {
      (void)vorn::strField(obj, k);
      (void)vorn::intField(obj, k, 0);
    }
  }
  return 0;
}
