// What the account endpoints take in: sync lists, patch objects and the
// center server's profile reply.
#include <gtest/gtest.h>

#include "base/json.h"
#include "node_api/internal/request_bodies.h"

namespace vorn {
namespace {

namespace bj = boost::json;

TEST(SyncBody, ShapesThatAreAcceptedOrRefused) {
  struct Case {
    const char* body;
    int entries;  // -1: refused
  } cases[] = {
      {R"({"accounts":[{"xcx_openid":"a"},{"xcx_openid":"b"}]})", 2},
      {R"([{"xcx_openid":"a"}])", 1},
      {R"({"ACCOUNTS":[{"xcx_openid":"a"}]})", 1},
      {"[]", 0},
      {R"({"accounts":[]})", 0},
      {R"([null, {"xcx_openid":"  "}])", 2},
      {"{}", -1},
      {R"({"accounts":null})", -1},
      {R"({"accounts":{"xcx_openid":"a"}})", -1},
      {R"([{"xcx_openid":5}])", -1},
      {R"([{"xcx_openid":"a"}, 7])", -1},
      {R"([{"xcx_openid":"a"})", -1},  // cut off by the read limit
      {"", -1},
      {"\"text\"", -1},
  };
  for (const auto& c : cases) {
    auto got = decodeSyncBody(c.body);
    if (c.entries < 0) {
      EXPECT_FALSE(got) << c.body;
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().text();
    EXPECT_EQ(static_cast<int>(got->size()), c.entries) << c.body;
  }
}

TEST(SyncBody, NullEntriesStayInBodyOrder) {
  auto got = decodeSyncBody(R"([{"xcx_openid":"a","Remark":"r"}, null, {"xcx_openid":"b","enabled":false}])");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0]->xcxOpenid, "a");
  EXPECT_EQ((*got)[0]->remark, "r");
  EXPECT_FALSE((*got)[1].has_value());
  EXPECT_EQ((*got)[2]->xcxOpenid, "b");
}

TEST(PatchBody, PresenceRules) {
  struct Case {
    const char* body;
    bool gives;
  } cases[] = {
    {"{}", false},
    {"null", false},
    {R"({"enabled":null})", false},
    {R"({"own":1,"token":"x"})", false},
    {R"({"clear_token_invalid":false})", true},
    {R"({"enabled":false})", true},
    {R"({"REMARK":""})", true},
    {R"({"nickname":"n"})", true},
  };
  for (const auto& c : cases) {
    auto v = json::decodeFirst(c.body);
    ASSERT_TRUE(v);
    auto p = decodePatchBody(*v);
    ASSERT_TRUE(p) << c.body;
    EXPECT_EQ(patchGivesAnything(*p), c.gives) << c.body;
  }
  auto v = json::decodeFirst(R"({"enabled":false,"remark":""})");
  auto p = decodePatchBody(*v);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->enabled, std::optional<bool>(false));
  EXPECT_EQ(p->remark, std::optional<std::string>(""));
  EXPECT_FALSE(p->clearTokenInvalid.has_value());
}

TEST(PatchBody, WrongTypesAreDecodeErrors) {
  for (const char* body : {R"({"remark":5})", R"({"enabled":"true"})", "[1]", "3"}) {
    auto v = json::decodeFirst(body);
    ASSERT_TRUE(v);
    auto p = decodePatchBody(*v);
    ASSERT_FALSE(p) << body;
    EXPECT_NE(p.error().text().find("json: cannot unmarshal"), std::string::npos) << p.error().text();
  }
}

Account storedAccount() {
  Account s;
  s.id = 9;
  s.xcxOpenid = "dev-1";
  s.openid = "open-1";
  s.ownerUserId = 3;
  s.nickname = "old";
  s.remark = "keep";
  s.gameRoleid = "old-role";
  return s;
}

TEST(Refresh, MainRoleIsTheFirstMarkedTrueElseTheFirst) {
  struct Case {
    const char* roles;
    const char* roleid;
  } cases[] = {
      {R"([{"game_roleid":7,"is_main_role":false},{"game_roleid":"9","is_main_role":true}])", "9"},
      {R"([{"game_roleid":7,"is_main_role":"true"},{"game_roleid":"9","is_main_role":1}])", "7"},
      {R"([{"game_roleid":12.9}])", "12"},
  };
  for (const auto& c : cases) {
    auto p = decodeProfile(std::string(R"({"nickname":" n ","roles":)") + c.roles + "}");
    ASSERT_TRUE(p) << c.roles;
    Account a = refreshedAccount(storedAccount(), *p);
    EXPECT_EQ(a.gameRoleid, c.roleid) << c.roles;
    EXPECT_EQ(a.nickname, "n");
    EXPECT_FALSE(a.rolesJson.empty());
  }
}

TEST(Refresh, ProfileWithoutRolesTouchesNoGameField) {
  auto p = decodeProfile(R"({"Nickname":"","access_token":" at ","roles":[],"extra":{"x":1}})");
  ASSERT_TRUE(p);
  Account a = refreshedAccount(storedAccount(), *p);
  // Empty values leave the stored ones when merged.
  EXPECT_EQ(a.nickname, "");
  EXPECT_EQ(a.rolesJson, "");
  EXPECT_EQ(a.gameRoleid, "");
  EXPECT_EQ(a.accessToken, "at");
  EXPECT_EQ(a.xcxOpenid, "dev-1");
  EXPECT_EQ(a.openid, "open-1");
  EXPECT_EQ(a.ownerUserId, 3);
  EXPECT_EQ(a.remark, "");
  EXPECT_EQ(a.id, 0);
}

TEST(Refresh, UndecodableProfiles) {
  for (const char* body : {"", "[1]", R"({"nickname":5})", R"({"roles":{}})", R"({"roles":[1]})", "{\"a\":"}) {
    EXPECT_FALSE(decodeProfile(body)) << body;
  }
}

}  // namespace
}  // namespace vorn
