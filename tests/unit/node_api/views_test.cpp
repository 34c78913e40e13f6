// The JSON the replying units build from the store's records: accounts,
// quota lines and summaries, and the user object.
#include <gtest/gtest.h>

#include "auth/user_view.h"
#include "base/json.h"
#include "node_api/account_view.h"
#include "node_api/quota_view.h"
#include "support/zone_guard.h"

namespace vorn {
namespace {

using testing::ZoneGuard;

QuotaItem item(const std::string& key, int64_t used, int64_t remaining, int64_t resetUnix = 0) {
  QuotaItem q;
  q.key = key;
  q.used = used;
  q.limit = 10;
  q.remaining = remaining;
  q.resetUnix = resetUnix;
  return q;
}

TEST(AccountJson, TwentyFourKeysInFieldOrderWithoutRoles) {
  Account a;
  a.id = 7;
  a.xcxOpenid = "dev";
  a.ownerUserId = 3;
  a.nickname = "<b>";
  a.rolesJson = "[1]";
  a.enabled = true;
  a.tokenInvalidAt = 9;
  json::Writer w;
  toJson(w, a);
  EXPECT_EQ(w.str(),
            R"({"id":7,"xcx_openid":"dev","openid":"","owner_user_id":3,"userid":"","nickname":"\u003cb\u003e",)"
            R"("login_type":"","token":"","msdktoken":"","user_key":"","access_token":"","game_openid":"",)"
            R"("game_roleid":"","gameareaid":"","game_serverid":"","remark":"","enabled":true,)"
            R"("token_expires_at":"","node_id":"","created_at":0,"updated_at":0,"last_login_at":0,)"
            R"("token_invalid_at":9,"token_invalid_reason":""})");
}

TEST(NodeUserView, NineKeysInAscendingOrder) {
  NodeUser u;
  u.id = 2;
  u.username = "Alice";
  u.role = "admin";
  u.enabled = true;
  u.apiToken = "vorn_x";
  u.apiTokenAt = 10;
  u.createdAt = 11;
  u.lastLoginAt = 0;
  u.passwordHash = "$2a$12$secret";
  EXPECT_TRUE(u.isAdmin());
  EXPECT_EQ(json::encode(userView(u)),
            R"({"api_token":"vorn_x","api_token_at":10,"created_at":11,"enabled":true,"id":2,"is_admin":true,)"
            R"("last_login_at":0,"role":"admin","username":"Alice"})");
  u.role = "Admin";
  EXPECT_FALSE(u.isAdmin());
  EXPECT_FALSE(userView(u).at("is_admin").as_bool());
}

TEST(QuotaJson, OptionalKeysLeftOutWhenUnset) {
  QuotaItem untouched;
  untouched.key = "k";
  untouched.limit = 100;
  untouched.remaining = 100;
  json::Writer w1;
  toJson(w1, untouched);
  EXPECT_EQ(w1.str(), R"({"key":"k","used":0,"limit":100,"remaining":100,"exhausted":false})");

  QuotaItem live = untouched;
  live.used = 100;
  live.remaining = 0;
  live.exhausted = true;
  live.windowStart = "2023-11-14T22:13:20Z";
  live.resetAt = "2023-11-14T23:13:20Z";
  live.resetUnix = 1'700'003'600;
  json::Writer w2;
  toJson(w2, live);
  EXPECT_EQ(w2.str(),
            R"({"key":"k","used":100,"limit":100,"remaining":0,"exhausted":true,)"
            R"("window_start":"2023-11-14T22:13:20Z","reset_at":"2023-11-14T23:13:20Z","reset_unix":1700003600})");

  QuotaResult r{.key = "k", .limit = 100, .used = 1, .remaining = 99, .windowStart = 5, .resetAt = 6};
  json::Writer w3;
  toJson(w3, r);
  EXPECT_EQ(w3.str(), R"({"key":"k","limit":100,"used":1,"remaining":99,"exhausted":false})");
}

TEST(QuotaJson, SummaryOfAccounts) {
  QuotaItems items;
  items["x"] = item("x", 3, 7, 5000);
  ZoneGuard utc("UTC");
  EXPECT_EQ(json::encode(quotaSummary({}, items, 20)),
            R"({"accounts":0,"enabled":0,"exhausted":0,"next_reset":"","next_reset_unix":0,)"
            R"("remaining_total":0,"used_total":0})");

  Account ax, ay;
  ax.xcxOpenid = "x";
  ax.enabled = true;
  ay.xcxOpenid = "y";  // disabled, unmetered: counts with the full limit
  items["z"] = item("z", 10, 0, 4000);
  items["z"].exhausted = true;
  Account az;
  az.xcxOpenid = "z";
  EXPECT_EQ(json::encode(quotaSummary({ax, ay, az}, items, 20)),
            R"({"accounts":3,"enabled":1,"exhausted":1,"next_reset":"1970-01-01T01:06:40Z",)"
            R"("next_reset_unix":4000,"remaining_total":27,"used_total":13})");
}

}  // namespace
}  // namespace vorn
