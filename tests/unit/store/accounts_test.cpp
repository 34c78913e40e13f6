// Account reads, deletion, the invalid-token mark, the three writes and the
// table rules they stand on.
#include "support/store_fixture.h"

namespace vorn::testing {
namespace {

class StoreAccountsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
  }
  std::string Row(const std::string& xcx) {
    return QueryText(
        "SELECT group_concat(x, '|') FROM (SELECT id || ',' || xcx_openid || ',' || openid || ',' || "
        "owner_user_id || ',' || nickname || ',' || remark || ',' || enabled || ',' || token || ',' || "
        "updated_at AS x FROM accounts WHERE xcx_openid = '" + xcx + "')");
  }
  int64_t alice_ = 0, bob_ = 0;
};

void ExpectKind(const Error& e, ErrKind kind, const std::string& text) {
  EXPECT_TRUE(e.is(kind)) << e.text();
  EXPECT_EQ(e.text(), text);
}

// ---- reads ----

TEST_F(StoreAccountsTest, GetAccountChecksOwnership) {
  Login("dev-a", "open-a", alice_);
  EXPECT_TRUE(store().GetAccount(0, "dev-a"));
  EXPECT_TRUE(store().GetAccount(-1, "dev-a"));
  EXPECT_TRUE(store().GetAccount(alice_, "dev-a"));
  auto other = store().GetAccount(bob_, "dev-a");
  ASSERT_FALSE(other);
  ExpectKind(other.error(), ErrKind::Forbidden, "无权访问该记录: 该账号属于其他节点用户");
  for (int64_t owner : {int64_t{0}, alice_, bob_}) {
    auto missing = store().GetAccount(owner, "nope");
    ASSERT_FALSE(missing);
    ExpectKind(missing.error(), ErrKind::NotFound, "记录不存在");
  }
  auto owner = store().AccountOwner("dev-a");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, alice_);
  EXPECT_TRUE(store().AccountOwner("nope").error().is(ErrKind::NotFound));
}

TEST_F(StoreAccountsTest, ReadsEveryColumnAndNonZeroEnabled) {
  Account in = MakeAccount("dev-a", "open-a", alice_);
  in.userid = "u1";
  in.login_type = "qq";
  in.msdktoken = "m";
  in.user_key = "k";
  in.access_token = "at";
  in.game_openid = "go";
  in.game_roleid = "gr";
  in.gameareaid = "ga";
  in.game_serverid = "gs";
  in.roles_json = R"([{"r":1}])";
  in.remark = "note";
  in.token_expires_at = "2030-01-01";
  ASSERT_TRUE(store().UpsertAccount(in));
  Exec("UPDATE accounts SET enabled = 2");
  auto a = store().GetAccount(0, "dev-a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->userid, "u1");
  EXPECT_EQ(a->login_type, "qq");
  EXPECT_EQ(a->msdktoken, "m");
  EXPECT_EQ(a->user_key, "k");
  EXPECT_EQ(a->access_token, "at");
  EXPECT_EQ(a->game_openid, "go");
  EXPECT_EQ(a->game_roleid, "gr");
  EXPECT_EQ(a->gameareaid, "ga");
  EXPECT_EQ(a->game_serverid, "gs");
  EXPECT_EQ(a->roles_json, R"([{"r":1}])");
  EXPECT_EQ(a->remark, "note");
  EXPECT_EQ(a->token_expires_at, "2030-01-01");
  EXPECT_EQ(a->node_id, "node-a");
}

TEST_F(StoreAccountsTest, ListAccountsFiltersOrdersAndLimits) {
  // Same second for a and b: id decides; c is older than both.
  clock_.set_unix(kT0 + 10);
  Login("dev-a", "open-a", alice_);
  Login("dev-b", "open-b", bob_);
  clock_.set_unix(kT0);
  Login("dev-c", "open-c", alice_);
  ASSERT_TRUE(store().UpdateAccount(0, "dev-a", AccountPatch{.remark = "vip customer"}));
  ASSERT_TRUE(store().UpdateAccount(0, "dev-c", AccountPatch{.enabled = false}));

  auto keys = [&](ListFilter f) {
    std::vector<std::string> out;
    auto r = store().ListAccounts(f);
    EXPECT_TRUE(r);
    if (r)
      for (auto& a : *r) out.push_back(a.xcx_openid);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys({}), (V{"dev-c", "dev-a", "dev-b"}));
  EXPECT_EQ(keys({.owner_user_id = alice_}), (V{"dev-c", "dev-a"}));
  EXPECT_EQ(keys({.only_enabled = true}), (V{"dev-a", "dev-b"}));
  EXPECT_EQ(keys({.keyword = "  VIP  "}), (V{"dev-a"}));
  EXPECT_EQ(keys({.keyword = "nick-dev-b"}), (V{"dev-b"}));
  EXPECT_EQ(keys({.keyword = "open-a"}), V{});  // openid is not searched
  EXPECT_EQ(keys({.keyword = "   "}), (V{"dev-c", "dev-a", "dev-b"}));
  EXPECT_EQ(keys({.limit = 1}), (V{"dev-c"}));
  EXPECT_EQ(keys({.only_enabled = true, .limit = 1}), (V{"dev-a"}));
  EXPECT_EQ(keys({.limit = 0}).size(), 3u);
  EXPECT_EQ(keys({.owner_user_id = 999}), V{});
}

TEST_F(StoreAccountsTest, CountAccounts) {
  Login("dev-a", "open-a", alice_);
  Login("dev-b", "open-b", alice_);
  Login("dev-c", "open-c", bob_);
  EXPECT_EQ(*store().CountAccounts(0), 3);
  EXPECT_EQ(*store().CountAccounts(alice_), 2);
  EXPECT_EQ(*store().CountAccounts(AddUser("carol")), 0);
}

// ---- deletion and the mark ----

TEST_F(StoreAccountsTest, DeleteAccountChecksOwnerAndTakesQuotaRow) {
  Login("dev-a", "open-a", alice_);
  ASSERT_TRUE(store().TakeQuota("dev-a"));
  auto refused = store().DeleteAccount(bob_, "dev-a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrKind::Forbidden));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM accounts"), 1);

  auto del = store().DeleteAccount(alice_, "dev-a");
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ranklist_quota"), 0);
  EXPECT_TRUE(store().DeleteAccount(0, "dev-a").error().is(ErrKind::NotFound));
}

TEST_F(StoreAccountsTest, MarkTokenInvalidCutsReasonAndKeepsUpdatedAt) {
  Login("dev-a", "open-a", alice_);
  struct Case {
    std::string reason;
    std::string want;
  } cases[] = {
      {"  " + std::string(300, 'x') + " ", std::string(200, 'x') + "…"},
      {"   ", ""},
      {" token expired ", "token expired"},
  };
  for (const auto& c : cases) {
    clock_.advance(std::chrono::seconds(7));
    auto a = store().MarkAccountTokenInvalid("dev-a", c.reason);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->token_invalid_reason, c.want);
    EXPECT_EQ(a->token_invalid_at, clock_.unix());  // a later mark overwrites
    EXPECT_TRUE(a->TokenInvalid());
    EXPECT_EQ(a->updated_at, kT0);
  }
  EXPECT_TRUE(store().MarkAccountTokenInvalid("nope", "x").error().is(ErrKind::NotFound));
}

// ---- table rules ----

TEST_F(StoreAccountsTest, UniqueRulesAndForeignKeys) {
  auto insert = [&](const std::string& xcx, const std::string& openid, int64_t owner) {
    return Raw().exec("INSERT INTO accounts(xcx_openid, openid, owner_user_id, created_at, updated_at) VALUES('" +
                      xcx + "', '" + openid + "', " + std::to_string(owner) + ", 1, 1)");
  };
  ASSERT_TRUE(Raw().exec("PRAGMA foreign_keys = ON"));
  EXPECT_TRUE(insert("d1", "", alice_));
  EXPECT_TRUE(insert("d2", "", alice_));  // empty openids coexist
  EXPECT_TRUE(insert("d3", "o3", alice_));
  auto dup_openid = insert("d4", "o3", alice_);
  ASSERT_FALSE(dup_openid);
  EXPECT_TRUE(isUniqueViolation(dup_openid.error()));
  auto dup_xcx = insert("d1", "o5", alice_);
  ASSERT_FALSE(dup_xcx);
  EXPECT_TRUE(isUniqueViolation(dup_xcx.error()));

  // An unknown owner is a plain database failure, not a conflict.
  auto fk = store().MergeAccount(MakeAccount("dev-x", "open-x", 999));
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().kind(), ErrKind::Plain);
  EXPECT_NE(fk.error().text().find("FOREIGN KEY constraint failed"), std::string::npos) << fk.error().text();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM accounts WHERE xcx_openid = 'dev-x'"), 0);
}

TEST_F(StoreAccountsTest, DeletingUserCascades) {
  Login("dev-a", "open-a", alice_);
  Login("dev-b", "open-b", bob_);
  ASSERT_TRUE(store().TakeQuota("dev-a"));
  ASSERT_TRUE(store().TakeQuota("dev-b"));
  ASSERT_TRUE(store().CreateSession("h-alice", alice_, std::chrono::hours(1)));
  ASSERT_TRUE(store().CreateSession("h-bob", bob_, std::chrono::hours(1)));
  auto del = store().DeleteUser(alice_);
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_EQ(QueryText("SELECT group_concat(xcx_openid) FROM accounts"), "dev-b");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ranklist_quota"), 1);
  EXPECT_EQ(QueryText("SELECT group_concat(token_hash) FROM node_sessions"), "h-bob");
}

// ---- UpsertAccount ----

TEST_F(StoreAccountsTest, UpsertValidatesFirst) {
  struct Case {
    Account a;
    std::string want;
  } cases[] = {
      {MakeAccount(" ", " ", alice_), "账号缺少 xcx_openid"},
      {MakeAccount("dev", "", alice_), "账号缺少 openid"},
      {MakeAccount("dev", "open", 0), "账号缺少归属用户 owner_user_id"},
  };
  for (const auto& c : cases) {
    auto r = store().UpsertAccount(c.a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().kind(), ErrKind::Plain);
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(StoreAccountsTest, FirstLoginInsertsEnabledWithBlankRolesAsEmptyList) {
  Account in = MakeAccount(" dev-a ", "open-a", alice_);
  in.enabled = false;
  in.roles_json = "  ";
  in.token_invalid_at = 5;  // never taken from the caller
  auto a = store().UpsertAccount(in);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->xcx_openid, " dev-a ");  // stored as given
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->created_at, kT0);
  EXPECT_EQ(a->updated_at, kT0);
  EXPECT_EQ(a->last_login_at, kT0);
  EXPECT_EQ(a->token_invalid_at, 0);
  EXPECT_EQ(a->roles_json, "[]");
  EXPECT_EQ(a->node_id, "node-a");
}

TEST_F(StoreAccountsTest, SecondLoginByAnotherUserTakesAccountOver) {
  Account first = MakeAccount("dev-a", "open-a", alice_);
  first.remark = "keep me";
  ASSERT_TRUE(store().UpsertAccount(first));
  ASSERT_TRUE(store().UpdateAccount(0, "dev-a", AccountPatch{.enabled = false}));
  ASSERT_TRUE(store().MarkAccountTokenInvalid("dev-a", "expired"));

  clock_.set_unix(kT0 + 100);
  Account again = MakeAccount("dev-a", "open-a", bob_);
  again.remark = "  ";
  again.token = "fresh";
  LogCapture log;
  auto a = store().UpsertAccount(again);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->owner_user_id, bob_);
  EXPECT_EQ(a->remark, "keep me");
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->token, "fresh");
  EXPECT_EQ(a->token_invalid_at, 0);
  EXPECT_EQ(a->token_invalid_reason, "");
  EXPECT_EQ(a->created_at, kT0);
  EXPECT_EQ(a->updated_at, kT0 + 100);
  EXPECT_EQ(a->last_login_at, kT0 + 100);
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                             "[store] 营地账号 open-a 归属转移: 用户 {} → 用户 {}（重新扫码授权）", alice_, bob_)});

  // Same owner again: no transfer line; a disabled incoming account keeps the stored flag.
  ASSERT_TRUE(store().UpdateAccount(0, "dev-a", AccountPatch{.enabled = false}));
  again.enabled = false;
  auto b = store().UpsertAccount(again);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->enabled);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(StoreAccountsTest, LoginConflictsChangeNothing) {
  Account a = MakeAccount("dev-a", "open-a", alice_);
  a.nickname = "营地玩家一号长名字";  // 27 bytes: the short form must not split a character
  ASSERT_TRUE(store().UpsertAccount(a));
  Login("dev-b-long-device", "open-b-long-openid", alice_);
  std::string before = Row("dev-a") + Row("dev-b-long-device");

  // openid on dev-b's account, device number on dev-a's.
  auto both = store().UpsertAccount(MakeAccount("dev-a", "open-b-long-openid", bob_));
  ASSERT_FALSE(both);
  ExpectKind(both.error(), ErrKind::Conflict, "记录冲突: 设备号 dev-a 已绑定营地账号 营地…，请先解除该账号绑定");

  auto long_xcx = store().UpsertAccount(MakeAccount("dev-b-long-device", "open-a", bob_));
  ASSERT_FALSE(long_xcx);
  EXPECT_EQ(long_xcx.error().text(),
            "记录冲突: 设备号 dev-b-lo… 已绑定营地账号 nick-dev…，请先解除该账号绑定");

  // Device number stored with another openid, the new openid unknown.
  auto taken = store().UpsertAccount(MakeAccount("dev-b-long-device", "open-new", bob_));
  ASSERT_FALSE(taken);
  ExpectKind(taken.error(), ErrKind::Conflict, "记录冲突: 设备号已被账号 open-b-l… 占用");

  EXPECT_EQ(Row("dev-a") + Row("dev-b-long-device"), before);
}

TEST_F(StoreAccountsTest, LoginFillsEmptyOpenidOrMovesDeviceNumber) {
  Exec("INSERT INTO accounts(xcx_openid, openid, owner_user_id, created_at, updated_at) VALUES('dev-e', '', " +
       std::to_string(alice_) + ", 1, 1)");
  auto filled = store().UpsertAccount(MakeAccount("dev-e", "open-e", alice_));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->openid, "open-e");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM accounts"), 1);

  auto moved = store().UpsertAccount(MakeAccount("dev-new", "open-e", alice_));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, filled->id);
  EXPECT_EQ(moved->xcx_openid, "dev-new");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM accounts"), 1);
}

// ---- MergeAccount ----

TEST_F(StoreAccountsTest, MergeFillsInAndKeepsOwnerState) {
  Account first = MakeAccount("dev-a", "open-a", alice_);
  first.remark = "mine";
  ASSERT_TRUE(store().UpsertAccount(first));
  ASSERT_TRUE(store().UpdateAccount(0, "dev-a", AccountPatch{.enabled = false}));
  ASSERT_TRUE(store().MarkAccountTokenInvalid("dev-a", "expired"));
  auto stored = *store().GetAccount(0, "dev-a");

  clock_.set_unix(kT0 + 50);
  Account in;
  in.xcx_openid = "dev-a";
  in.owner_user_id = alice_;
  in.token = "new-token";
  in.remark = "ignored";
  in.enabled = true;
  in.roles_json = "";
  auto m = store().MergeAccount(in);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->token, "new-token");
  EXPECT_EQ(m->nickname, stored.nickname);
  EXPECT_EQ(m->openid, "open-a");
  EXPECT_EQ(m->remark, "mine");
  EXPECT_FALSE(m->enabled);
  EXPECT_EQ(m->owner_user_id, alice_);
  EXPECT_EQ(m->last_login_at, stored.last_login_at);
  EXPECT_EQ(m->token_invalid_at, stored.token_invalid_at);
  EXPECT_EQ(m->token_invalid_reason, "expired");
  EXPECT_EQ(m->roles_json, "[]");
  EXPECT_EQ(m->updated_at, kT0 + 50);
  EXPECT_EQ(m->created_at, kT0);

  // Owner 0 keeps the owner; another owner is refused.
  in.owner_user_id = 0;
  auto anon = store().MergeAccount(in);
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->owner_user_id, alice_);
  in.owner_user_id = bob_;
  auto foreign = store().MergeAccount(in);
  ASSERT_FALSE(foreign);
  ExpectKind(foreign.error(), ErrKind::Conflict,
             "记录冲突: 该营地账号属于其他节点用户（如需改归属请重新扫码授权，同步不会转移）");
}

TEST_F(StoreAccountsTest, MergeNewAccountAndLookupByOpenid) {
  Account none;
  auto empty = store().MergeAccount(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "账号缺少 xcx_openid / openid，无法入库");

  Account orphan = MakeAccount("dev-n", "open-n", 0);
  auto no_owner = store().MergeAccount(orphan);
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error().text(), "新账号缺少归属用户 owner_user_id");
  EXPECT_EQ(no_owner.error().kind(), ErrKind::Plain);

  Account fresh = MakeAccount("dev-n", "open-n", alice_);
  fresh.enabled = false;
  fresh.remark = "from sync";
  auto n = store().MergeAccount(fresh);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->enabled);
  EXPECT_EQ(n->last_login_at, 0);
  EXPECT_EQ(n->remark, "from sync");

  auto by_openid = store().MergeAccount(MakeAccount("dev-renamed", "open-n", alice_));
  ASSERT_TRUE(by_openid);
  EXPECT_EQ(by_openid->id, n->id);
  EXPECT_EQ(by_openid->xcx_openid, "dev-renamed");
}

TEST_F(StoreAccountsTest, MergeUniqueViolationIsConflictWithDatabaseText) {
  Login("dev-a", "open-a", alice_);
  Login("dev-b", "open-b", alice_);
  // Found by device number, but its new openid belongs to dev-b.
  auto r = store().MergeAccount(MakeAccount("dev-a", "open-b", alice_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::Conflict));
  EXPECT_EQ(r.error().text(), "记录冲突: UNIQUE constraint failed: accounts.openid");
  EXPECT_EQ(store().GetAccount(0, "dev-a")->openid, "open-a");
}

// ---- UpdateAccount ----

TEST_F(StoreAccountsTest, UpdateAppliesPresentMembersOnly) {
  Account first = MakeAccount("dev-a", "open-a", alice_);
  first.remark = "note";
  ASSERT_TRUE(store().UpsertAccount(first));
  ASSERT_TRUE(store().MarkAccountTokenInvalid("dev-a", "bad"));

  clock_.set_unix(kT0 + 9);
  for (const AccountPatch& p : {AccountPatch{}, AccountPatch{.clear_token_invalid = false}}) {
    auto same = store().UpdateAccount(alice_, "dev-a", p);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->updated_at, kT0);
    EXPECT_TRUE(same->TokenInvalid());
  }

  auto a = store().UpdateAccount(alice_, "dev-a",
                                 AccountPatch{.remark = "", .nickname = "N", .game_serverid = " s ",
                                              .token_expires_at = "t", .clear_token_invalid = true});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->remark, "");
  EXPECT_EQ(a->nickname, "N");
  EXPECT_EQ(a->game_serverid, " s ");
  EXPECT_EQ(a->token_expires_at, "t");
  EXPECT_EQ(a->token_invalid_at, 0);
  EXPECT_EQ(a->token_invalid_reason, "");
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->game_roleid, "");
  EXPECT_EQ(a->updated_at, kT0 + 9);

  auto off = store().UpdateAccount(alice_, "dev-a", AccountPatch{.enabled = false});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(QueryInt("SELECT enabled FROM accounts"), 0);
  EXPECT_TRUE(store().PickAccount(alice_, {}).error().is(ErrKind::NotFound));

  auto foreign = store().UpdateAccount(bob_, "dev-a", AccountPatch{.remark = "x"});
  ASSERT_FALSE(foreign);
  ExpectKind(foreign.error(), ErrKind::Forbidden, "无权访问该记录: 该账号属于其他节点用户");
  EXPECT_TRUE(store().UpdateAccount(0, "nope", AccountPatch{.remark = "x"}).error().is(ErrKind::NotFound));
}

TEST_F(StoreAccountsTest, OutsideTextNeverBecomesSql) {
  std::string evil = "x'); DROP TABLE accounts; --";
  Account a = MakeAccount(evil, evil, alice_);
  a.nickname = evil;
  ASSERT_TRUE(store().UpsertAccount(a));
  ASSERT_TRUE(store().UpdateAccount(0, evil, AccountPatch{.remark = evil}));
  auto list = store().ListAccounts({.keyword = evil});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].xcx_openid, evil);
}

}  // namespace
}  // namespace vorn::testing
