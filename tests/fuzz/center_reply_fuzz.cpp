// The login relay's handling of the center server's replies, as a QR login
// goes: the status reply that carries the login data, the report built from
// it, the reply to that report, and the account stored from both in a real
// database. Input: the status reply, a NUL, the report's reply, a NUL, the
// device number from the confirm (may be empty).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "auth/auth.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/logging.h"
#include "relay/center.h"
#include "relay/login_proxy.h"
#include "store/store.h"
#include "support.h"

using namespace vorn;
using fuzz::check;

namespace {

struct Db {
  BcryptCredentials creds{4};
  std::unique_ptr<Store> store;
  int64_t owner = 0;
  Db() {
    setLogSink([](std::string_view) {});
    std::string tmpl = fuzz::scratchDir().string();
    StoreDeps deps;
    deps.credentials = &creds;
    auto st = openStore(tmpl + "/vorn.db", "fuzz", 100, std::chrono::hours(1), deps);
    check(st.ok(), "store", "");
    store = std::move(*st);
    auto u = store->createUser("fuzzowner", "Fuzz-pass1", "admin");
    check(u.ok(), "user", "");
    owner = u->id;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Db* db = new Db();  // lives to the end: the fuzzer exits without unwinding
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [status, saved, device] = fuzz::parts<3>(in);

  LoginData login = loginDataOf(status);
  if (!login) return 0;
  std::string xcx = device.empty() ? strField(*login, "xcx_openid") : std::string(device);
  SaveLoginUserPayload p = loginPayload(*login, xcx);
  if (!unreportable(p).empty()) return 0;
  // The report goes out as JSON the center server can read back.
  auto sent = json::decodeFirst(p.json());
  check(sent.ok() && sent->is_object(), "report is not a JSON object", p.json());

  auto result = decodeSaveLoginUserResult(saved);
  Account acc = buildAccount(p, result ? &*result : nullptr);
  acc.ownerUserId = db->owner;
  auto stored = db->store->upsertAccount(acc);
  if (!stored) {
    check(!stored.error().text().empty(), "store error without text", acc.xcxOpenid);
    return 0;
  }
  auto back = db->store->getAccount(db->owner, acc.xcxOpenid);
  check(back.ok(), "stored account not found", acc.xcxOpenid);
  check(back->token == acc.token && back->userid == acc.userid && back->nickname == acc.nickname &&
            back->accessToken == acc.accessToken && back->rolesJson == (acc.rolesJson.empty() ? "[]" : acc.rolesJson),
        "stored account differs",
        acc.xcxOpenid + "\n token " + acc.token + " / " + back->token + "\n userid " + acc.userid + " / " + back->userid +
            "\n nickname " + acc.nickname + " / " + back->nickname + "\n access " + acc.accessToken + " / " +
            back->accessToken + "\n roles " + acc.rolesJson + " / " + back->rolesJson);
  (void)db->store->deleteAccount(db->owner, acc.xcxOpenid);
  return 0;
}
