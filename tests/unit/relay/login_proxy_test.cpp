// From cached login data to the login report and the stored account.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "relay/login_proxy.h"

namespace vorn::testing {
namespace {

boost::json::object obj(std::string_view json) { return boost::json::parse(json).as_object(); }

TEST(LoginPayload, ReadsEveryKeyByTheFieldRules) {
  auto data = obj(R"({"openid":"O1","userid":4200000001.7,"token":"t","msdktoken":"m","nickname":"n",
    "login_type":"qq","expires_in":"7200","user_key":"k","xcx_openid":"ignored","roles":[{"a":1},3,"x",{"b":2}]})");
  SaveLoginUserPayload p = loginPayload(data, "dev-1");
  EXPECT_EQ(p.openid, "O1");
  EXPECT_EQ(p.userid, "4200000001");
  EXPECT_EQ(p.expiresIn, 7200);
  EXPECT_EQ(p.userKey, "k");
  EXPECT_EQ(p.xcxOpenid, "dev-1");
  ASSERT_TRUE(p.roles);
  EXPECT_EQ(p.roles->size(), 2u);  // non-objects skipped

  auto bare = obj(R"({"openid":"O1","expires_in":"soon","roles":"none"})");
  SaveLoginUserPayload q = loginPayload(bare, "");
  EXPECT_EQ(q.expiresIn, 0);
  EXPECT_FALSE(q.roles);  // no roles array: null in the report
  EXPECT_TRUE(loginPayload(obj(R"({"roles":[1,2]})"), "").roles->empty());
}

TEST(MainRole, OnlyTheJSONTrueMarksTheMainRole) {
  struct Case {
    const char* roles;
    const char* roleid;
  } cases[] = {
      {R"([{"is_main_role":false,"game_roleid":7},{"is_main_role":true,"game_roleid":"9"}])", "9"},
      {R"([{"is_main_role":false,"game_roleid":7},{"is_main_role":"true","game_roleid":"9"}])", "7"},
      {R"([{"is_main_role":1,"game_roleid":7},{"is_main_role":true,"game_roleid":8},{"is_main_role":true,"game_roleid":9}])", "8"},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    auto data = boost::json::object{{"roles", boost::json::parse(c.roles)}};
    Account a = buildAccount(loginPayload(data, "d"), nullptr);
    EXPECT_EQ(a.gameRoleid, c.roleid) << c.roles;
    EXPECT_EQ(a.rolesJson.empty(), std::string(c.roles) == "[]") << c.roles;
  }
}

TEST(BuildAccount, CenterResultWinsWhereItHasValues) {
  auto data = obj(R"({"openid":"O","userid":"U","token":"T","msdktoken":"M","nickname":"local","login_type":"qq",
    "user_key":"K","roles":[{"game_openid":"G","game_roleid":5,"game_areaid":1,"game_serverid":1001,"is_main_role":true}]})");
  SaveLoginUserPayload p = loginPayload(data, "dev");

  Account none = buildAccount(p, nullptr);
  EXPECT_EQ(none.nickname, "local");
  EXPECT_EQ(none.loginType, "qq");
  EXPECT_EQ(none.accessToken, "");
  EXPECT_TRUE(none.enabled);
  EXPECT_EQ(none.xcxOpenid, "dev");
  EXPECT_EQ(none.gameOpenid, "G");
  EXPECT_EQ(none.gameareaid, "1");
  EXPECT_EQ(none.gameServerid, "1001");
  EXPECT_EQ(none.rolesJson, R"([{"game_areaid":1,"game_openid":"G","game_roleid":5,"game_serverid":1001,"is_main_role":true}])");

  SaveLoginUserResult blank;  // empty texts keep the login data's
  Account kept = buildAccount(p, &blank);
  EXPECT_EQ(kept.nickname, "local");
  EXPECT_EQ(kept.loginType, "qq");

  SaveLoginUserResult full;
  full.nickname = "center";
  full.loginType = "wx";
  full.accessToken = "at";
  Account won = buildAccount(p, &full);
  EXPECT_EQ(won.nickname, "center");
  EXPECT_EQ(won.loginType, "wx");
  EXPECT_EQ(won.accessToken, "at");
}

TEST(LoginReport, RefusedWithoutIdsOrWithADeviceNumberThatIsNotText) {
  struct Case {
    const char* data;
    std::string device;
    bool ok;
  } cases[] = {
      {R"({"openid":"O","userid":"U","token":"T"})", "web_1", true},
      // Control bytes and lengths past 128 bytes are no device numbers.
      {R"({"openid":"O","userid":"U","token":"T"})", std::string("web\0x", 5), false},
      {R"({"openid":"O","userid":"U","token":"T"})", "web\r\nx", false},
      {R"({"openid":"O","userid":"U","token":"T"})", std::string(128, 'w'), true},
      {R"({"openid":"O","userid":"U","token":"T"})", std::string(129, 'w'), false},
      {R"({"openid":"O","userid":"U","token":"T"})", "设备", true},
      {R"({"openid":"O","userid":"U"})", "web_1", false},
      {R"({"openid":"O","userid":"U","token":"T"})", " \t", false},
      {R"({"openid":"O","userid":"U","token":"T"})", "web_\x97", false},
      {R"({"openid":"O","userid":"U","token":"T"})", "\xE8\xAE", false},  // a character cut short
  };
  for (const auto& c : cases) {
    SaveLoginUserPayload p = loginPayload(obj(c.data), c.device);
    EXPECT_EQ(unreportable(p).empty(), c.ok) << c.data << " " << c.device;
  }
}

}  // namespace
}  // namespace vorn::testing
