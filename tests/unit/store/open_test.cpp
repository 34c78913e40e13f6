// Opening the database: path defaulting, schema, meta, migrations, modes
// and the failure texts.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "store/sqlite_store.h"
#include "support/store_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(sqlite::Connection& c, const std::string& type) {
  auto s = c.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(s);
  s->bind(1, type);
  std::vector<std::string> out;
  while (true) {
    auto row = s->step();
    if (!row || !*row) break;
    out.push_back(s->text(0));
  }
  return out;
}

int Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

using StoreOpenTest = StoreTest;

TEST_F(StoreOpenTest, FreshFileHasSchemaMetaAndPrivateMode) {
  EXPECT_EQ(Names(Raw(), "table"),
            (std::vector<std::string>{"accounts", "meta", "node_sessions", "node_users", "ranklist_quota"}));
  EXPECT_EQ(Names(Raw(), "index"),
            (std::vector<std::string>{"idx_accounts_enabled", "idx_accounts_openid", "idx_accounts_owner",
                                      "idx_accounts_updated", "idx_quota_updated", "idx_sessions_expire",
                                      "idx_sessions_user", "idx_users_api_token"}));
  EXPECT_EQ(store().SchemaVersion(), "3");
  EXPECT_EQ(store().Path(), path_);
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'node_id'"), "node-a");
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'created_at'"), std::to_string(kT0));
  EXPECT_EQ(QueryText("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Mode(path_), 0600);
}

TEST_F(StoreOpenTest, ReopenKeepsTablesAndCreatedAtAndTakesNewNodeId) {
  auto schema = [&] { return QueryText("SELECT group_concat(sql, ';') FROM sqlite_master"); };
  std::string before = schema();
  clock_.set_unix(kT0 + 500);
  ASSERT_TRUE(Open(100, std::chrono::hours(1), "cli"));
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'created_at'"), std::to_string(kT0));
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'node_id'"), "cli");
}

TEST_F(StoreOpenTest, SchemaVersionWithoutMetaRowIsThree) {
  Exec("DELETE FROM meta WHERE key = 'schema_version'");
  EXPECT_EQ(store().SchemaVersion(), "3");
}

TEST_F(StoreOpenTest, LimitAndWindowDefaults) {
  struct Case {
    int64_t limit;
    std::chrono::nanoseconds window;
    int64_t want_limit;
    int64_t want_window;
  } cases[] = {
      {0, std::chrono::hours(1), 100, 3600},
      {-5, std::chrono::hours(1), 100, 3600},
      {7, std::chrono::seconds(0), 7, 3600},
      {7, std::chrono::minutes(-1), 7, 3600},
      {7, std::chrono::minutes(2), 7, 120},
  };
  int64_t owner = AddUser("alice");
  Login("dev-1", "open-1", owner);
  for (const auto& c : cases) {
    ASSERT_TRUE(Open(c.limit, c.window));
    Exec("DELETE FROM ranklist_quota");
    auto r = store().TakeQuota("dev-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->limit, c.want_limit);
    EXPECT_EQ(r->reset_at - r->window_start, c.want_window);
  }
}

TEST(StoreOpenPath, BlankPathUsesDataDirAndBareNameMakesNoDir) {
  fs::path dir = make_temp_dir();
  fs::path old = fs::current_path();
  fs::current_path(dir);
  {
    auto s = OpenStore("  \t", "n", 100, std::chrono::hours(1));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->Path(), "data/vorn.db");
    EXPECT_TRUE(fs::exists(dir / "data" / "vorn.db"));
    EXPECT_EQ(Mode((dir / "data").string()), 0700);
    (void)(*s)->Close();
  }
  fs::remove_all(dir / "data");
  {
    auto s = OpenStore("bare.db", "n", 100, std::chrono::hours(1));
    ASSERT_TRUE(s) << s.error().text();
    (void)(*s)->Close();
  }
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.is_directory()) << e.path();
  fs::current_path(old);
  fs::remove_all(dir);
}

TEST(StoreOpenPath, NestedDirectoriesAreCreatedPrivate) {
  fs::path dir = make_temp_dir();
  auto s = OpenStore((dir / "a" / "b" / "x.db").string(), "n", 100, std::chrono::hours(1));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(Mode((dir / "a").string()), 0700);
  EXPECT_EQ(Mode((dir / "a" / "b").string()), 0700);
  (void)(*s)->Close();
  fs::remove_all(dir);
}

TEST(StoreOpenFailure, TextsNameTheFailingStep) {
  fs::path dir = make_temp_dir();
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the path to open
    std::string want_prefix;
  } cases[] = {
      {"directory blocked by a file",
       [&] {
         std::ofstream(dir / "plain") << "x";
         return (dir / "plain" / "x.db").string();
       },
       "创建数据目录失败: "},
      {"not a database",
       [&] {
         std::ofstream(dir / "junk.db") << std::string(4096, 'j');
         return (dir / "junk.db").string();
       },
       "连接本地数据库失败(" + (dir / "junk.db").string() + "): "},
      {"schema statement fails",
       [&] {
         auto c = sqlite::Connection::open((dir / "view.db").string());
         EXPECT_TRUE(c);
         EXPECT_TRUE((*c)->exec("CREATE VIEW node_sessions AS SELECT 1 AS user_id"));
         return (dir / "view.db").string();
       },
       "初始化库结构失败: "},
  };
  for (auto& c : cases) {
    auto s = OpenStore(c.setup(), "n", 100, std::chrono::hours(1));
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(text::has_prefix(s.error().text(), c.want_prefix)) << c.name << ": " << s.error().text();
    EXPECT_FALSE(s.error().is(ErrKind::NotFound));
  }
  fs::remove_all(dir);
}

TEST(StoreMigration, AddsMissingColumnsOnceWithLogLines) {
  fs::path dir = make_temp_dir();
  std::string path = (dir / "old.db").string();
  {
    // An accounts table from before the invalid-token mark.
    auto c = sqlite::Connection::open(path);
    ASSERT_TRUE(c);
    for (const char* sql : {
             "CREATE TABLE node_users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE "
             "COLLATE NOCASE, password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'user', enabled INTEGER NOT "
             "NULL DEFAULT 1, api_token TEXT NOT NULL DEFAULT '', api_token_at INTEGER NOT NULL DEFAULT 0, "
             "created_at INTEGER NOT NULL, last_login_at INTEGER NOT NULL DEFAULT 0)",
             "CREATE TABLE accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, xcx_openid TEXT NOT NULL UNIQUE, openid "
             "TEXT NOT NULL DEFAULT '', owner_user_id INTEGER NOT NULL REFERENCES node_users(id) ON DELETE CASCADE, "
             "userid TEXT NOT NULL DEFAULT '', nickname TEXT NOT NULL DEFAULT '', login_type TEXT NOT NULL DEFAULT "
             "'', token TEXT NOT NULL DEFAULT '', msdktoken TEXT NOT NULL DEFAULT '', user_key TEXT NOT NULL "
             "DEFAULT '', access_token TEXT NOT NULL DEFAULT '', game_openid TEXT NOT NULL DEFAULT '', game_roleid "
             "TEXT NOT NULL DEFAULT '', gameareaid TEXT NOT NULL DEFAULT '', game_serverid TEXT NOT NULL DEFAULT "
             "'', roles_json TEXT NOT NULL DEFAULT '[]', remark TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL "
             "DEFAULT 1, token_expires_at TEXT NOT NULL DEFAULT '', node_id TEXT NOT NULL DEFAULT '', created_at "
             "INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_login_at INTEGER NOT NULL DEFAULT 0)",
             "INSERT INTO node_users(username, password_hash, created_at) VALUES('old', 'h', 1)",
             "INSERT INTO accounts(xcx_openid, owner_user_id, created_at, updated_at) VALUES('dev-old', 1, 1, 1)",
         })
      ASSERT_TRUE((*c)->exec(sql)) << sql;
  }
  std::vector<std::string> want = {"[store] 迁移: accounts 表新增列 token_invalid_at",
                                   "[store] 迁移: accounts 表新增列 token_invalid_reason"};
  {
    LogCapture log;
    auto s = OpenStore(path, "n", 100, std::chrono::hours(1));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(log.lines(), want);
    auto acc = (*s)->GetAccount(0, "dev-old");
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->token_invalid_at, 0);
    EXPECT_EQ(acc->token_invalid_reason, "");
    EXPECT_FALSE(acc->TokenInvalid());
    (void)(*s)->Close();
  }
  {
    LogCapture log;
    auto s = OpenStore(path, "n", 100, std::chrono::hours(1));
    ASSERT_TRUE(s);
    EXPECT_TRUE(log.lines().empty());
    (void)(*s)->Close();
  }
  auto c = sqlite::Connection::open(path);
  ASSERT_TRUE(c);
  auto has = tableHasColumn(**c, "ACCOUNTS", "Token_Invalid_Reason");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  // The change counter came with the upgrade: any connection's write to the
  // three counted tables bumps it, once per row.
  auto count = [&] {
    auto n = ReadChangeCount(**c);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  };
  int64_t n0 = count();
  for (const char* sql : {
           "UPDATE node_users SET enabled = 0",
           "INSERT INTO ranklist_quota(account_id, window_start, used, updated_at) VALUES(1, 1, 1, 1)",
           "UPDATE ranklist_quota SET used = 2",
           "UPDATE accounts SET remark = 'x'",
           "DELETE FROM accounts",  // and its quota row by cascade
           "INSERT INTO accounts(xcx_openid, owner_user_id, created_at, updated_at) VALUES('dev-new', 1, 1, 1)",
           "DELETE FROM node_users",  // and the account by cascade
       }) {
    ASSERT_TRUE((*c)->exec(sql)) << sql;
  }
  EXPECT_EQ(count(), n0 + 9);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::testing
