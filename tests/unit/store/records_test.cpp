// The account and user records, their JSON forms and the text helpers.
#include <gtest/gtest.h>

#include "base/json.h"
#include "store/records.h"

namespace vorn {
namespace {

TEST(AccountValidate, FirstFailingCheckDecides) {
  struct Case {
    const char* xcx;
    const char* openid;
    int64_t owner;
    const char* want;  // empty: valid
  } cases[] = {
      {" ", " ", 0, "账号缺少 xcx_openid"},
      {"dev", "\t", 0, "账号缺少 openid"},
      {"dev", "open", 0, "账号缺少归属用户 owner_user_id"},
      {"dev", "open", -1, "账号缺少归属用户 owner_user_id"},
      {" dev ", "open", 1, ""},
  };
  for (const auto& c : cases) {
    Account a;
    a.xcx_openid = c.xcx;
    a.openid = c.openid;
    a.owner_user_id = c.owner;
    Status st = a.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.xcx;
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().text(), c.want);
      EXPECT_EQ(st.error().kind(), ErrKind::Plain);
    }
  }
}

TEST(AccountHelpers, MaskSecret) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""}, {"a", "***"}, {"12345678", "***"}, {"123456789", "123456***89"}, {"abcdefghijklmnop", "abcdef***op"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecret(c.in), c.want) << c.in;
}

TEST(AccountHelpers, MaskedLeavesOriginalAndOtherFields) {
  Account a;
  a.token = "tokentoken";
  a.msdktoken = "12345678";
  a.user_key = "";
  a.access_token = "accessaccess";
  a.nickname = "nick";
  Account m = a.Masked();
  EXPECT_EQ(m.token, "tokent***en");
  EXPECT_EQ(m.msdktoken, "***");
  EXPECT_EQ(m.user_key, "");
  EXPECT_EQ(m.access_token, "access***ss");
  EXPECT_EQ(m.nickname, "nick");
  EXPECT_EQ(a.token, "tokentoken");
}

TEST(AccountHelpers, KeyAndTokenInvalid) {
  Account a;
  EXPECT_EQ(a.Key(), "");
  a.openid = "open";
  EXPECT_EQ(a.Key(), "open");
  a.xcx_openid = "dev";
  EXPECT_EQ(a.Key(), "dev");

  a.token_invalid_reason = "expired";
  EXPECT_FALSE(a.TokenInvalid());
  a.token_invalid_at = 1;
  EXPECT_TRUE(a.TokenInvalid());
}

TEST(TextHelpers, TruncateTextCountsCodePoints) {
  std::string c200, c201;
  for (int i = 0; i < 200; ++i) c200 += "字";
  c201 = c200 + "尾";
  struct Case {
    std::string in;
    int limit;
    std::string want;
  } cases[] = {
      {"  " + c200 + "  ", 200, c200},
      {" " + c201 + " ", 200, c200 + "…"},
      {"  abc  ", 0, "abc"},
      {"abcdef", 3, "abc…"},
      {"abc", 3, "abc"},
      {"\u3000abc\u3000", 5, "abc"},  // ideographic spaces are white space too
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateText(c.in, c.limit), c.want) << c.in;
}

TEST(TextHelpers, ShortText) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"123456789012", "123456789012"},
      {"1234567890123", "12345678…"},
      {"oAbCdEfGhIjKlMnOpQrS", "oAbCdEfG…"},
      {"营地玩家一号", "营地…"},  // 18 bytes: cut back to a whole character
      {"ab营地玩家", "ab营地…"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortText(c.in), c.want) << c.in;
}

TEST(AccountJson, TwentyFourKeysInFieldOrderWithoutRoles) {
  Account a;
  a.id = 7;
  a.xcx_openid = "dev";
  a.owner_user_id = 3;
  a.nickname = "<b>";
  a.roles_json = "[1]";
  a.enabled = true;
  a.token_invalid_at = 9;
  json::Writer w;
  to_json(w, a);
  EXPECT_EQ(w.str(),
            R"({"id":7,"xcx_openid":"dev","openid":"","owner_user_id":3,"userid":"","nickname":"\u003cb\u003e",)"
            R"("login_type":"","token":"","msdktoken":"","user_key":"","access_token":"","game_openid":"",)"
            R"("game_roleid":"","gameareaid":"","game_serverid":"","remark":"","enabled":true,)"
            R"("token_expires_at":"","node_id":"","created_at":0,"updated_at":0,"last_login_at":0,)"
            R"("token_invalid_at":9,"token_invalid_reason":""})");
}

TEST(AccountJson, ReadsKeysIgnoringCaseAndSkipsRoles) {
  auto v = json::decode_first(
      R"({"XCX_OPENID":"dev","openid":"o","owner_user_id":4,"enabled":true,"roles_json":"[9]",)"
      R"("nickname":null,"GameAreaId":"12","unknown":[1,2],"created_at":100})");
  ASSERT_TRUE(v);
  auto a = account_from_json(*v);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->xcx_openid, "dev");
  EXPECT_EQ(a->openid, "o");
  EXPECT_EQ(a->owner_user_id, 4);
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->roles_json, "");
  EXPECT_EQ(a->nickname, "");
  EXPECT_EQ(a->gameareaid, "12");
  EXPECT_EQ(a->created_at, 100);
}

TEST(AccountJson, WrongTypesFail) {
  for (const char* body : {R"({"xcx_openid":5})", R"({"enabled":"yes"})", R"({"owner_user_id":1.5})",
                           R"({"owner_user_id":"1"})", R"([])", R"("dev")"}) {
    auto v = json::decode_first(body);
    ASSERT_TRUE(v) << body;
    EXPECT_FALSE(account_from_json(*v)) << body;
  }
}

TEST(NodeUserView, NineKeysInAscendingOrder) {
  NodeUser u;
  u.id = 2;
  u.username = "Alice";
  u.role = "admin";
  u.enabled = true;
  u.api_token = "vorn_x";
  u.api_token_at = 10;
  u.created_at = 11;
  u.last_login_at = 0;
  u.password_hash = "$2a$12$secret";
  EXPECT_TRUE(u.IsAdmin());
  EXPECT_EQ(json::encode(userView(u)),
            R"({"api_token":"vorn_x","api_token_at":10,"created_at":11,"enabled":true,"id":2,"is_admin":true,)"
            R"("last_login_at":0,"role":"admin","username":"Alice"})");
  u.role = "Admin";
  EXPECT_FALSE(u.IsAdmin());
  EXPECT_FALSE(userView(u).at("is_admin").as_bool());
}

}  // namespace
}  // namespace vorn
