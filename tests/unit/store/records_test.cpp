// The account and user records, their JSON forms and the text helpers.
#include <gtest/gtest.h>

#include "base/mask.h"
#include "base/json.h"
#include "store/records.h"

namespace vorn {
namespace {

// The first case lacks all three fields and must name only xcx_openid; each later one repairs the
// field before it. White space alone counts as missing, but spaces around a real value do no harm.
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
    a.xcxOpenid = c.xcx;
    a.openid = c.openid;
    a.ownerUserId = c.owner;
    Status st = a.validate();
    // An empty expected text marks the valid case, where there is no error to read.
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.xcx;
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().text(), c.want);
      EXPECT_EQ(st.error().kind(), ErrKind::Plain);
    }
  }
}

// Up to 8 characters are hidden completely. From 9 on, the first six and the last two stay
// visible, so 123456789 becomes 123456***89. An empty value stays empty and so can still be told
// from a hidden one.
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
  a.userKey = "";
  a.accessToken = "accessaccess";
  a.nickname = "nick";
  // masked returns a changed copy; the check on a.token at the end makes sure the original keeps
  // its value.
  Account m = a.masked();
  EXPECT_EQ(m.token, "tokent***en");
  EXPECT_EQ(m.msdktoken, "***");
  EXPECT_EQ(m.userKey, "");
  EXPECT_EQ(m.accessToken, "access***ss");
  EXPECT_EQ(m.nickname, "nick");
  EXPECT_EQ(a.token, "tokentoken");
}

// The key is xcxOpenid if set, otherwise openid, otherwise empty. For the invalid mark only the
// time decides: a reason without a time does not count.
TEST(AccountHelpers, KeyAndTokenInvalid) {
  Account a;
  EXPECT_EQ(a.key(), "");
  a.openid = "open";
  EXPECT_EQ(a.key(), "open");
  a.xcxOpenid = "dev";
  EXPECT_EQ(a.key(), "dev");

  a.tokenInvalidReason = "expired";
  EXPECT_FALSE(a.tokenInvalid());
  a.tokenInvalidAt = 1;
  EXPECT_TRUE(a.tokenInvalid());
}

// The limit counts characters, not bytes: 200 of these three-byte characters, 600 bytes, still
// fit. Trimming comes before counting, the ellipsis is added on top of the limit, and a limit of 0
// only trims.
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

// Texts of up to 12 bytes stay whole; longer ones keep at most 8 bytes plus the ellipsis. Eight
// bytes would split the third three-byte character, so the cut moves back to 6. With ab in front,
// 2 + 6 falls exactly on a boundary and nothing more is lost.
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

// Covers what the reader tolerates: keys in any case, unknown keys of any shape, and null, which
// leaves the field empty. roles_json is passed over even when it holds a proper string.
TEST(AccountJson, ReadsKeysIgnoringCaseAndSkipsRoles) {
  auto v = json::decodeFirst(
      R"({"XCX_OPENID":"dev","openid":"o","owner_user_id":4,"enabled":true,"roles_json":"[9]",)"
      R"("nickname":null,"GameAreaId":"12","unknown":[1,2],"created_at":100})");
  ASSERT_TRUE(v);
  auto a = accountFromJson(*v);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->xcxOpenid, "dev");
  EXPECT_EQ(a->openid, "o");
  EXPECT_EQ(a->ownerUserId, 4);
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->rolesJson, "");
  EXPECT_EQ(a->nickname, "");
  EXPECT_EQ(a->gameareaid, "12");
  EXPECT_EQ(a->createdAt, 100);
}

// Nothing is converted: a number is no text, "1" is no number, 1.5 is not rounded to an owner id,
// and the outermost value must be an object.
TEST(AccountJson, WrongTypesFail) {
  for (const char* body : {R"({"xcx_openid":5})", R"({"enabled":"yes"})", R"({"owner_user_id":1.5})",
                           R"({"owner_user_id":"1"})", R"([])", R"("dev")"}) {
    auto v = json::decodeFirst(body);
    // All the bodies are valid JSON, so the refusal that follows comes from accountFromJson and
    // not from the parser.
    ASSERT_TRUE(v) << body;
    EXPECT_FALSE(accountFromJson(*v)) << body;
  }
}

}  // namespace
}  // namespace vorn
