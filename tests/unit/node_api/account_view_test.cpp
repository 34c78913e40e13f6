// The scope rule and the form in which accounts leave the node.
#include <gtest/gtest.h>

#include "base/json.h"
#include "node_api/account_view.h"

namespace vorn {
namespace {

TEST(Scope, OnlyAdministratorsReachEveryOwner) {
  auto person = [](int64_t id, const char* name, const char* role) {
    NodeUser u;
    u.id = id;
    u.username = name;
    u.role = role;
    return u;
  };
  const NodeUser admin = person(1, "root", "admin");
  const NodeUser user = person(2, "bob", "user");
  struct Case {
    const NodeUser* who;
    const char* value;
    bool refused;
    int64_t owner;
    const char* word;
  } cases[] = {
      {&admin, "all", false, 0, "all"},
      {&admin, "ALL", false, 0, "all"},
      {&admin, " all\t", false, 0, "all"},
      {&admin, "everything", false, 1, "self"},
      {&admin, "", false, 1, "self"},
      {&user, "", false, 2, "self"},
      {&user, "All", true, 0, ""},
      {&user, "self", false, 2, "self"},
  };
  for (const auto& c : cases) {
    auto s = scopeParam(*c.who, c.value);
    ASSERT_EQ(!s.has_value(), c.refused) << c.who->username << " " << c.value;
    if (s) {
      EXPECT_EQ(s->owner, c.owner) << c.value;
      EXPECT_EQ(s->word, c.word) << c.value;
    }
  }
  // Health does not refuse: the user simply gets their own scope.
  Scope s = scopeOf(user, "all");
  EXPECT_EQ(s.owner, 2);
  EXPECT_EQ(s.word, "self");
}

TEST(AccountView, MaskedAccountThenQuotaFields) {
  Account a;
  a.id = 4;
  a.xcxOpenid = "dev-1";
  a.token = "12345678";            // 8 bytes
  a.msdktoken = "123456789";       // 9 bytes
  a.accessToken = "access-token-full";
  a.rolesJson = R"([{"game_roleid":"1"}])";
  QuotaItems items;
  items["dev-1"] = QuotaItem{.key = "dev-1", .used = 3, .limit = 50, .remaining = 2, .exhausted = false,
                             .windowStart = "2024-01-01T00:00:00Z", .resetAt = "2024-01-01T01:00:00Z",
                             .resetUnix = 1704070800};

  json::Writer w;
  writeAccountView(w, a, items, 5);
  auto v = json::decodeFirst(w.str());
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  EXPECT_EQ(o.size(), 30u);
  EXPECT_EQ(o.at("token").as_string(), "***");
  EXPECT_EQ(o.at("msdktoken").as_string(), "123456***89");
  EXPECT_EQ(o.at("access_token").as_string(), "access***ll");
  EXPECT_EQ(o.at("user_key").as_string(), "");
  EXPECT_FALSE(o.contains("roles_json"));
  EXPECT_EQ(o.at("ranklist_limit").as_int64(), 5);  // the service's limit, not the item's
  EXPECT_EQ(o.at("ranklist_used").as_int64(), 3);
  EXPECT_EQ(o.at("ranklist_remaining").as_int64(), 2);
  EXPECT_EQ(o.at("ranklist_reset_at").as_string(), "2024-01-01T01:00:00Z");
  EXPECT_EQ(o.at("ranklist_reset_unix").as_int64(), 1704070800);
  EXPECT_EQ(a.token, "12345678");  // the stored record is not changed

  json::Writer untouched;
  a.xcxOpenid = "dev-2";
  writeAccountView(untouched, a, items, 5);
  auto u = json::decodeFirst(untouched.str());
  ASSERT_TRUE(u);
  const auto& uo = u->get_object();
  EXPECT_EQ(uo.at("ranklist_used").as_int64(), 0);
  EXPECT_EQ(uo.at("ranklist_remaining").as_int64(), 5);
  EXPECT_EQ(uo.at("ranklist_exhausted").as_bool(), false);
  EXPECT_EQ(uo.at("ranklist_reset_at").as_string(), "");
  EXPECT_EQ(uo.at("ranklist_reset_unix").as_int64(), 0);
}

}  // namespace
}  // namespace vorn
