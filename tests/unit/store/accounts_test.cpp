// Account reads, deletion, the invalid-token mark, the three writes and the
// table rules they stand on.
#include "support/store_fixture.h"

namespace vorn::testing {
namespace {

// Fixture for the account tests. Two users exist before each test, so a case can act as the owner,
// as a stranger (bob_ on alice_'s account) or as owner 0, which the store takes as "no ownership
// check".
class StoreAccountsTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base has to run first: addUser writes to the store it sets up.
    StoreTest::SetUp();
    alice_ = addUser("alice");
    bob_ = addUser("bob");
  }
  // Folds nine columns of one account into a single text, so comparing it before and after a
  // refused call shows a change in any of them. Columns left out, such as last_login_at, are not
  // watched. The device number is pasted into the SQL, so pass only plain literals without quotes.
  std::string row(const std::string& xcx) {
    return queryText(
        "SELECT group_concat(x, '|') FROM (SELECT id || ',' || xcx_openid || ',' || openid || ',' || "
        "owner_user_id || ',' || nickname || ',' || remark || ',' || enabled || ',' || token || ',' || "
        "updated_at AS x FROM accounts WHERE xcx_openid = '" + xcx + "')");
  }
  int64_t alice_ = 0, bob_ = 0;
};

// Compares the whole text, prefix included, so rewording a store message breaks the tests that use
// this.
void expectKind(const Error& e, ErrKind kind, const std::string& text) {
  EXPECT_TRUE(e.is(kind)) << e.text();
  EXPECT_EQ(e.text(), text);
}

// ---- reads ----

TEST_F(StoreAccountsTest, GetAccountChecksOwnership) {
  login("dev-a", "open-a", alice_);
  EXPECT_TRUE(store().getAccount(0, "dev-a"));
  // Zero and negative owners both skip the ownership check.
  EXPECT_TRUE(store().getAccount(-1, "dev-a"));
  EXPECT_TRUE(store().getAccount(alice_, "dev-a"));
  auto other = store().getAccount(bob_, "dev-a");
  ASSERT_FALSE(other);
  expectKind(other.error(), ErrKind::Forbidden, "无权访问该记录: 该账号属于其他节点用户");
  // A missing record is NotFound for every kind of caller, bob_ included; Forbidden needs a row
  // whose owner differs.
  for (int64_t owner : {int64_t{0}, alice_, bob_}) {
    auto missing = store().getAccount(owner, "nope");
    ASSERT_FALSE(missing);
    expectKind(missing.error(), ErrKind::NotFound, "记录不存在");
  }
  auto owner = store().accountOwner("dev-a");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, alice_);
  EXPECT_TRUE(store().accountOwner("nope").error().is(ErrKind::NotFound));
}

TEST_F(StoreAccountsTest, ReadsEveryColumnAndNonZeroEnabled) {
  // Each optional field gets a value of its own, so two columns swapped in the write or the read
  // would show up below.
  Account in = makeAccount("dev-a", "open-a", alice_);
  in.userid = "u1";
  in.loginType = "qq";
  in.msdktoken = "m";
  in.userKey = "k";
  in.accessToken = "at";
  in.gameOpenid = "go";
  in.gameRoleid = "gr";
  in.gameareaid = "ga";
  in.gameServerid = "gs";
  in.rolesJson = R"([{"r":1}])";
  in.remark = "note";
  in.tokenExpiresAt = "2030-01-01";
  ASSERT_TRUE(store().upsertAccount(in));
  // Written past the store to get a value other than 0 or 1: reading must treat any non-zero
  // number as enabled, not compare with 1.
  exec("UPDATE accounts SET enabled = 2");
  auto a = store().getAccount(0, "dev-a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->userid, "u1");
  EXPECT_EQ(a->loginType, "qq");
  EXPECT_EQ(a->msdktoken, "m");
  EXPECT_EQ(a->userKey, "k");
  EXPECT_EQ(a->accessToken, "at");
  EXPECT_EQ(a->gameOpenid, "go");
  EXPECT_EQ(a->gameRoleid, "gr");
  EXPECT_EQ(a->gameareaid, "ga");
  EXPECT_EQ(a->gameServerid, "gs");
  EXPECT_EQ(a->rolesJson, R"([{"r":1}])");
  EXPECT_EQ(a->remark, "note");
  EXPECT_EQ(a->tokenExpiresAt, "2030-01-01");
  EXPECT_EQ(a->nodeId, "node-a");
}

TEST_F(StoreAccountsTest, ListAccountsFiltersOrdersAndLimits) {
  // Same second for a and b: id decides; c is older than both.
  clock_.setUnix(kT0 + 10);
  login("dev-a", "open-a", alice_);
  login("dev-b", "open-b", bob_);
  clock_.setUnix(kT0);
  login("dev-c", "open-c", alice_);
  // Both updates run at kT0, so dev-a and dev-c now share updated_at. Sorting by that column would
  // put dev-a (lower id) before dev-c; the expected order c, a, b therefore also proves that an
  // edit does not move an account in the list.
  ASSERT_TRUE(store().updateAccount(0, "dev-a", AccountPatch{.remark = "vip customer"}));
  ASSERT_TRUE(store().updateAccount(0, "dev-c", AccountPatch{.enabled = false}));

  // A failed query is recorded as a test failure and gives an empty list, so the cases expecting
  // no accounts cannot pass on an error.
  auto keys = [&](ListFilter f) {
    std::vector<std::string> out;
    auto r = store().listAccounts(f);
    EXPECT_TRUE(r);
    if (r)
      for (auto& a : *r) out.push_back(a.xcxOpenid);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys({}), (V{"dev-c", "dev-a", "dev-b"}));
  EXPECT_EQ(keys({.ownerUserId = alice_}), (V{"dev-c", "dev-a"}));
  EXPECT_EQ(keys({.onlyEnabled = true}), (V{"dev-a", "dev-b"}));
  // The keyword is trimmed and matched without regard to case, here against the remark "vip
  // customer".
  EXPECT_EQ(keys({.keyword = "  VIP  "}), (V{"dev-a"}));
  EXPECT_EQ(keys({.keyword = "nick-dev-b"}), (V{"dev-b"}));
  EXPECT_EQ(keys({.keyword = "open-a"}), V{});  // openid is not searched
  // A keyword that is blank after trimming means no filter, not a search for spaces.
  EXPECT_EQ(keys({.keyword = "   "}), (V{"dev-c", "dev-a", "dev-b"}));
  EXPECT_EQ(keys({.limit = 1}), (V{"dev-c"}));
  // The limit applies after the filter: dev-c sorts first but is disabled, so the one row left is
  // dev-a. Limiting first would return nothing.
  EXPECT_EQ(keys({.onlyEnabled = true, .limit = 1}), (V{"dev-a"}));
  // A limit of 0 returns all three rows, not none.
  EXPECT_EQ(keys({.limit = 0}).size(), 3u);
  EXPECT_EQ(keys({.ownerUserId = 999}), V{});
}

TEST_F(StoreAccountsTest, countAccounts) {
  login("dev-a", "open-a", alice_);
  login("dev-b", "open-b", alice_);
  login("dev-c", "open-c", bob_);
  EXPECT_EQ(*store().countAccounts(0), 3);
  EXPECT_EQ(*store().countAccounts(alice_), 2);
  // A user without accounts counts as 0 and is not an error.
  EXPECT_EQ(*store().countAccounts(addUser("carol")), 0);
}

// ---- deletion and the mark ----

TEST_F(StoreAccountsTest, DeleteAccountChecksOwnerAndTakesQuotaRow) {
  login("dev-a", "open-a", alice_);
  // Creates the quota row that the deletion must take along.
  ASSERT_TRUE(store().takeQuota("dev-a"));
  // The refusal comes first, while the account still exists, so the count after it proves that
  // ownership is checked before anything is removed.
  auto refused = store().deleteAccount(bob_, "dev-a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrKind::Forbidden));
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM accounts"), 1);

  auto del = store().deleteAccount(alice_, "dev-a");
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM ranklist_quota"), 0);
  // Deleting again reports NotFound, even for owner 0, instead of succeeding with false.
  EXPECT_TRUE(store().deleteAccount(0, "dev-a").error().is(ErrKind::NotFound));
}

TEST_F(StoreAccountsTest, MarkTokenInvalidCutsReasonAndKeepsUpdatedAt) {
  login("dev-a", "open-a", alice_);
  // The reason is trimmed before it is cut: 300 x's between spaces keep exactly 200 x's plus the
  // ellipsis, whereas cutting first would spend two of the 200 on the leading spaces. The blank
  // reason still marks the account, so the mark rests on the time and not on the text.
  struct Case {
    std::string reason;
    std::string want;
  } cases[] = {
      {"  " + std::string(300, 'x') + " ", std::string(200, 'x') + "…"},
      {"   ", ""},
      {" token expired ", "token expired"},
  };
  for (const auto& c : cases) {
    // Marks land at kT0 + 7, + 14 and + 21 while updatedAt must stay at kT0; without the step the
    // two times could not be told apart.
    clock_.advance(std::chrono::seconds(7));
    auto a = store().markAccountTokenInvalid("dev-a", c.reason);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->tokenInvalidReason, c.want);
    EXPECT_EQ(a->tokenInvalidAt, clock_.unix());  // a later mark overwrites
    EXPECT_TRUE(a->tokenInvalid());
    EXPECT_EQ(a->updatedAt, kT0);
  }
  EXPECT_TRUE(store().markAccountTokenInvalid("nope", "x").error().is(ErrKind::NotFound));
}

// ---- table rules ----

TEST_F(StoreAccountsTest, UniqueRulesAndForeignKeys) {
  // Goes through the raw connection, past the store's own validation, so that only the table's
  // rules can refuse a row.
  auto insert = [&](const std::string& xcx, const std::string& openid, int64_t owner) {
    return raw().exec("INSERT INTO accounts(xcx_openid, openid, owner_user_id, created_at, updated_at) VALUES('" +
                      xcx + "', '" + openid + "', " + std::to_string(owner) + ", 1, 1)");
  };
  // SQLite holds foreign key enforcement per connection, so it is switched on for this one
  // explicitly.
  ASSERT_TRUE(raw().exec("PRAGMA foreign_keys = ON"));
  EXPECT_TRUE(insert("d1", "", alice_));
  EXPECT_TRUE(insert("d2", "", alice_));  // empty openids coexist
  EXPECT_TRUE(insert("d3", "o3", alice_));
  // Each duplicate breaks one rule only: d4 is a new device number with a used openid, and the
  // next insert is a used device number with a new openid.
  auto dup_openid = insert("d4", "o3", alice_);
  ASSERT_FALSE(dup_openid);
  EXPECT_TRUE(isUniqueViolation(dup_openid.error()));
  auto dup_xcx = insert("d1", "o5", alice_);
  ASSERT_FALSE(dup_xcx);
  EXPECT_TRUE(isUniqueViolation(dup_xcx.error()));

  // An unknown owner is a plain database failure, not a conflict.
  auto fk = store().mergeAccount(makeAccount("dev-x", "open-x", 999));
  // Owner 999 is non-zero, so it passes the missing-owner check and fails only in the database.
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().kind(), ErrKind::Plain);
  EXPECT_NE(fk.error().text().find("FOREIGN KEY constraint failed"), std::string::npos) << fk.error().text();
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM accounts WHERE xcx_openid = 'dev-x'"), 0);
}

TEST_F(StoreAccountsTest, DeletingUserCascades) {
  // Both users get an account, a quota row and a session; bob_'s must remain, which shows that the
  // cascade stays within the deleted user.
  login("dev-a", "open-a", alice_);
  login("dev-b", "open-b", bob_);
  ASSERT_TRUE(store().takeQuota("dev-a"));
  ASSERT_TRUE(store().takeQuota("dev-b"));
  ASSERT_TRUE(store().createSession("h-alice", alice_, std::chrono::hours(1)));
  ASSERT_TRUE(store().createSession("h-bob", bob_, std::chrono::hours(1)));
  auto del = store().deleteUser(alice_);
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_EQ(queryText("SELECT group_concat(xcx_openid) FROM accounts"), "dev-b");
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM ranklist_quota"), 1);
  EXPECT_EQ(queryText("SELECT group_concat(token_hash) FROM node_sessions"), "h-bob");
}

// ---- upsertAccount ----

TEST_F(StoreAccountsTest, UpsertValidatesFirst) {
  // The first case lacks both keys yet the message names only xcx_openid, which fixes the order of
  // the checks. It also shows that a single space counts as missing.
  struct Case {
    Account a;
    std::string want;
  } cases[] = {
      {makeAccount(" ", " ", alice_), "账号缺少 xcx_openid"},
      {makeAccount("dev", "", alice_), "账号缺少 openid"},
      {makeAccount("dev", "open", 0), "账号缺少归属用户 owner_user_id"},
  };
  for (const auto& c : cases) {
    auto r = store().upsertAccount(c.a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().kind(), ErrKind::Plain);
  }
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM accounts"), 0);
}

// The input carries three values a first login must override: disabled becomes enabled, blank
// roles become "[]", and the invalid mark is dropped. mergeAccount differs here: it stores a new
// account as disabled when told so.
TEST_F(StoreAccountsTest, FirstLoginInsertsEnabledWithBlankRolesAsEmptyList) {
  Account in = makeAccount(" dev-a ", "open-a", alice_);
  in.enabled = false;
  in.rolesJson = "  ";
  in.tokenInvalidAt = 5;  // never taken from the caller
  auto a = store().upsertAccount(in);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->xcxOpenid, " dev-a ");  // stored as given
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->createdAt, kT0);
  EXPECT_EQ(a->updatedAt, kT0);
  EXPECT_EQ(a->lastLoginAt, kT0);
  EXPECT_EQ(a->tokenInvalidAt, 0);
  EXPECT_EQ(a->rolesJson, "[]");
  EXPECT_EQ(a->nodeId, "node-a");
}

TEST_F(StoreAccountsTest, SecondLoginByAnotherUserTakesAccountOver) {
  Account first = makeAccount("dev-a", "open-a", alice_);
  first.remark = "keep me";
  ASSERT_TRUE(store().upsertAccount(first));
  // Disabled and marked on purpose: the new login has to undo both, along with changing the owner.
  ASSERT_TRUE(store().updateAccount(0, "dev-a", AccountPatch{.enabled = false}));
  ASSERT_TRUE(store().markAccountTokenInvalid("dev-a", "expired"));

  clock_.setUnix(kT0 + 100);
  Account again = makeAccount("dev-a", "open-a", bob_);
  // A blank remark counts as not given, so the stored one survives.
  again.remark = "  ";
  again.token = "fresh";
  // Starts after the first login, so the list holds only what the later logins write.
  LogCapture log;
  auto a = store().upsertAccount(again);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->ownerUserId, bob_);
  EXPECT_EQ(a->remark, "keep me");
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->token, "fresh");
  EXPECT_EQ(a->tokenInvalidAt, 0);
  EXPECT_EQ(a->tokenInvalidReason, "");
  EXPECT_EQ(a->createdAt, kT0);
  EXPECT_EQ(a->updatedAt, kT0 + 100);
  EXPECT_EQ(a->lastLoginAt, kT0 + 100);
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                             "[store] 营地账号 open-a 归属转移: 用户 {} → 用户 {}（重新扫码授权）", alice_, bob_)});

  // Same owner again: no transfer line; a disabled incoming account keeps the stored flag.
  ASSERT_TRUE(store().updateAccount(0, "dev-a", AccountPatch{.enabled = false}));
  again.enabled = false;
  auto b = store().upsertAccount(again);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->enabled);
  // Still the one line from the takeover: bob_ already owned the account at this login.
  EXPECT_EQ(log.lines().size(), 1u);
}

// Messages show long values by their first 8 bytes plus an ellipsis: "dev-b-long-device" becomes
// "dev-b-lo…", while "dev-a" fits and stays whole. In the nickname of 3-byte characters, byte 8
// falls inside the third one, so the cut backs up to 6 bytes, two characters.
TEST_F(StoreAccountsTest, LoginConflictsChangeNothing) {
  Account a = makeAccount("dev-a", "open-a", alice_);
  a.nickname = "营地玩家一号长名字";  // 27 bytes: the short form must not split a character
  ASSERT_TRUE(store().upsertAccount(a));
  login("dev-b-long-device", "open-b-long-openid", alice_);
  std::string before = row("dev-a") + row("dev-b-long-device");

  // openid on dev-b's account, device number on dev-a's.
  auto both = store().upsertAccount(makeAccount("dev-a", "open-b-long-openid", bob_));
  // The openid and the device number lead to two different rows. The login is refused rather than
  // merging them, and the text names the account holding the device number.
  ASSERT_FALSE(both);
  expectKind(both.error(), ErrKind::Conflict, "记录冲突: 设备号 dev-a 已绑定营地账号 营地…，请先解除该账号绑定");

  auto long_xcx = store().upsertAccount(makeAccount("dev-b-long-device", "open-a", bob_));
  ASSERT_FALSE(long_xcx);
  EXPECT_EQ(long_xcx.error().text(),
            "记录冲突: 设备号 dev-b-lo… 已绑定营地账号 nick-dev…，请先解除该账号绑定");

  // Device number stored with another openid, the new openid unknown.
  auto taken = store().upsertAccount(makeAccount("dev-b-long-device", "open-new", bob_));
  // Only the device number is known here, and its row already has another openid, so the message
  // shows that openid instead of a nickname.
  ASSERT_FALSE(taken);
  expectKind(taken.error(), ErrKind::Conflict, "记录冲突: 设备号已被账号 open-b-l… 占用");

  EXPECT_EQ(row("dev-a") + row("dev-b-long-device"), before);
}

TEST_F(StoreAccountsTest, LoginFillsEmptyOpenidOrMovesDeviceNumber) {
  // Inserted directly because upsertAccount refuses an empty openid.
  exec("INSERT INTO accounts(xcx_openid, openid, owner_user_id, created_at, updated_at) VALUES('dev-e', '', " +
       std::to_string(alice_) + ", 1, 1)");
  // Found by device number. An empty stored openid is no conflict and is filled in on the same
  // row, unlike the taken device number in the test above.
  auto filled = store().upsertAccount(makeAccount("dev-e", "open-e", alice_));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->openid, "open-e");
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM accounts"), 1);

  // Now the openid finds the row and the device number is free, so the row keeps its id and takes
  // the new number.
  auto moved = store().upsertAccount(makeAccount("dev-new", "open-e", alice_));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, filled->id);
  EXPECT_EQ(moved->xcxOpenid, "dev-new");
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM accounts"), 1);
}

// ---- mergeAccount ----

TEST_F(StoreAccountsTest, MergeFillsInAndKeepsOwnerState) {
  Account first = makeAccount("dev-a", "open-a", alice_);
  first.remark = "mine";
  ASSERT_TRUE(store().upsertAccount(first));
  ASSERT_TRUE(store().updateAccount(0, "dev-a", AccountPatch{.enabled = false}));
  ASSERT_TRUE(store().markAccountTokenInvalid("dev-a", "expired"));
  auto stored = *store().getAccount(0, "dev-a");

  clock_.setUnix(kT0 + 50);
  // Starts from an empty Account, not makeAccount, so the fields left unset show that merging
  // keeps what is stored, such as nickname and openid.
  Account in;
  in.xcxOpenid = "dev-a";
  in.ownerUserId = alice_;
  in.token = "new-token";
  in.remark = "ignored";
  in.enabled = true;
  in.rolesJson = "";
  auto m = store().mergeAccount(in);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->token, "new-token");
  EXPECT_EQ(m->nickname, stored.nickname);
  EXPECT_EQ(m->openid, "open-a");
  EXPECT_EQ(m->remark, "mine");
  EXPECT_FALSE(m->enabled);
  EXPECT_EQ(m->ownerUserId, alice_);
  EXPECT_EQ(m->lastLoginAt, stored.lastLoginAt);
  // A merge keeps the invalid mark even though it brings a new token; only a login through
  // upsertAccount or an explicit clearTokenInvalid removes it in these tests.
  EXPECT_EQ(m->tokenInvalidAt, stored.tokenInvalidAt);
  EXPECT_EQ(m->tokenInvalidReason, "expired");
  EXPECT_EQ(m->rolesJson, "[]");
  EXPECT_EQ(m->updatedAt, kT0 + 50);
  EXPECT_EQ(m->createdAt, kT0);

  // Owner 0 keeps the owner; another owner is refused.
  in.ownerUserId = 0;
  auto anon = store().mergeAccount(in);
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->ownerUserId, alice_);
  in.ownerUserId = bob_;
  auto foreign = store().mergeAccount(in);
  // Unlike a login, a merge never moves an account to another user, and the refusal is a Conflict,
  // not the Forbidden that reads and updates give.
  ASSERT_FALSE(foreign);
  expectKind(foreign.error(), ErrKind::Conflict,
             "记录冲突: 该营地账号属于其他节点用户（如需改归属请重新扫码授权，同步不会转移）");
}

TEST_F(StoreAccountsTest, MergeNewAccountAndLookupByOpenid) {
  Account none;
  auto empty = store().mergeAccount(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "账号缺少 xcx_openid / openid，无法入库");

  // Owner 0 is accepted when a stored row can supply the owner, as in the test above, but a new
  // account has none to keep.
  Account orphan = makeAccount("dev-n", "open-n", 0);
  auto no_owner = store().mergeAccount(orphan);
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error().text(), "新账号缺少归属用户 owner_user_id");
  EXPECT_EQ(no_owner.error().kind(), ErrKind::Plain);

  Account fresh = makeAccount("dev-n", "open-n", alice_);
  fresh.enabled = false;
  fresh.remark = "from sync";
  auto n = store().mergeAccount(fresh);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->enabled);
  EXPECT_EQ(n->lastLoginAt, 0);
  EXPECT_EQ(n->remark, "from sync");

  // The device number is unknown, so the lookup falls back to the openid and renames the device on
  // the existing row.
  auto by_openid = store().mergeAccount(makeAccount("dev-renamed", "open-n", alice_));
  ASSERT_TRUE(by_openid);
  EXPECT_EQ(by_openid->id, n->id);
  EXPECT_EQ(by_openid->xcxOpenid, "dev-renamed");
}

TEST_F(StoreAccountsTest, MergeUniqueViolationIsConflictWithDatabaseText) {
  login("dev-a", "open-a", alice_);
  login("dev-b", "open-b", alice_);
  // Found by device number, but its new openid belongs to dev-b.
  auto r = store().mergeAccount(makeAccount("dev-a", "open-b", alice_));
  // upsertAccount detects such a clash itself and words its own message; here the unique index
  // refuses the write and its text is passed on behind the conflict prefix.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::Conflict));
  EXPECT_EQ(r.error().text(), "记录冲突: UNIQUE constraint failed: accounts.openid");
  EXPECT_EQ(store().getAccount(0, "dev-a")->openid, "open-a");
}

// ---- updateAccount ----

TEST_F(StoreAccountsTest, UpdateAppliesPresentMembersOnly) {
  Account first = makeAccount("dev-a", "open-a", alice_);
  first.remark = "note";
  ASSERT_TRUE(store().upsertAccount(first));
  ASSERT_TRUE(store().markAccountTokenInvalid("dev-a", "bad"));

  clock_.setUnix(kT0 + 9);
  // Neither patch asks for a change, since clearTokenInvalid = false is the same as leaving it
  // out. Nothing is written: updatedAt stays at kT0 although the clock has moved on 9 seconds.
  for (const AccountPatch& p : {AccountPatch{}, AccountPatch{.clearTokenInvalid = false}}) {
    auto same = store().updateAccount(alice_, "dev-a", p);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->updatedAt, kT0);
    EXPECT_TRUE(same->tokenInvalid());
  }

  // Presence decides, not content: an empty remark erases the stored note, and " s " is stored
  // with its spaces.
  auto a = store().updateAccount(alice_, "dev-a",
                                 AccountPatch{.remark = "", .nickname = "N", .gameServerid = " s ",
                                              .tokenExpiresAt = "t", .clearTokenInvalid = true});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->remark, "");
  EXPECT_EQ(a->nickname, "N");
  EXPECT_EQ(a->gameServerid, " s ");
  EXPECT_EQ(a->tokenExpiresAt, "t");
  EXPECT_EQ(a->tokenInvalidAt, 0);
  EXPECT_EQ(a->tokenInvalidReason, "");
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->gameRoleid, "");
  EXPECT_EQ(a->updatedAt, kT0 + 9);

  auto off = store().updateAccount(alice_, "dev-a", AccountPatch{.enabled = false});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(queryInt("SELECT enabled FROM accounts"), 0);
  // The invalid mark was cleared above and no quota was used, so being disabled is the only thing
  // that keeps this account from being picked.
  EXPECT_TRUE(store().pickAccount(alice_, {}).error().is(ErrKind::NotFound));

  auto foreign = store().updateAccount(bob_, "dev-a", AccountPatch{.remark = "x"});
  ASSERT_FALSE(foreign);
  expectKind(foreign.error(), ErrKind::Forbidden, "无权访问该记录: 该账号属于其他节点用户");
  EXPECT_TRUE(store().updateAccount(0, "nope", AccountPatch{.remark = "x"}).error().is(ErrKind::NotFound));
}

TEST_F(StoreAccountsTest, OutsideTextNeverBecomesSql) {
  // The quote would end a string literal if the text were pasted into a statement. It passes
  // through insert, update and keyword search, and must come back unchanged from a table that
  // still exists.
  std::string evil = "x'); DROP TABLE accounts; --";
  Account a = makeAccount(evil, evil, alice_);
  a.nickname = evil;
  ASSERT_TRUE(store().upsertAccount(a));
  ASSERT_TRUE(store().updateAccount(0, evil, AccountPatch{.remark = evil}));
  auto list = store().listAccounts({.keyword = evil});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].xcxOpenid, evil);
}

}  // namespace
}  // namespace vorn::testing
