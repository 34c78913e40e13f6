// Opening the database: path defaulting, schema, meta, migrations, modes
// and the failure texts.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "store/internal/sqlite_store.h"
#include "store/change_watch.h"
#include "support/store_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// Lists the schema objects of one type in name order. The LIKE filter drops what SQLite makes for
// itself, such as the sqlite_sequence table behind AUTOINCREMENT and the automatic indexes behind
// UNIQUE, so the lists compared below hold only names the schema declares.
std::vector<std::string> names(sqlite::Connection& c, const std::string& type) {
  auto s = c.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(s);
  s->bind(1, type);
  std::vector<std::string> out;
  while (true) {
    auto row = s->step();
    // A failed step and the end of the rows both stop the loop, so a read error shows up as a list
    // that is too short.
    if (!row || !*row) break;
    out.push_back(s->text(0));
  }
  return out;
}

// The mask keeps the permission bits and drops the file type, so files and directories compare
// against plain values such as 0600 and 0700.
int mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

using StoreOpenTest = StoreTest;

TEST_F(StoreOpenTest, FreshFileHasSchemaMetaAndPrivateMode) {
  // The whole sorted list is compared, so a table added to or removed from the schema has to be
  // changed here as well. The same holds for the indexes below.
  EXPECT_EQ(names(raw(), "table"),
            (std::vector<std::string>{"accounts", "meta", "node_sessions", "node_users", "ranklist_quota",
                                      "usage_hourly"}));
  EXPECT_EQ(names(raw(), "index"),
            (std::vector<std::string>{"idx_accounts_enabled", "idx_accounts_openid", "idx_accounts_owner",
                                      "idx_accounts_updated", "idx_quota_updated", "idx_sessions_expire",
                                      "idx_sessions_user", "idx_usage_hour", "idx_users_api_token"}));
  EXPECT_EQ(store().schemaVersion(), "4");
  EXPECT_EQ(resolveDBPath(path_), path_);
  EXPECT_EQ(queryText("SELECT value FROM meta WHERE key = 'node_id'"), "node-a");
  EXPECT_EQ(queryText("SELECT value FROM meta WHERE key = 'created_at'"), std::to_string(kT0));
  EXPECT_EQ(queryText("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(mode(path_), 0600);
}

TEST_F(StoreOpenTest, ReopenKeepsTablesAndCreatedAtAndTakesNewNodeId) {
  // Joins the SQL of all schema objects into one text, so a changed column, index or trigger makes
  // the comparison fail, not just a changed name.
  auto schema = [&] { return queryText("SELECT group_concat(sql, ';') FROM sqlite_master"); };
  std::string before = schema();
  // Time moves on before the second open, so a created_at written anew would read kT0 + 500
  // instead of kT0.
  clock_.setUnix(kT0 + 500);
  ASSERT_TRUE(open(100, std::chrono::hours(1), "cli"));
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(queryText("SELECT value FROM meta WHERE key = 'created_at'"), std::to_string(kT0));
  EXPECT_EQ(queryText("SELECT value FROM meta WHERE key = 'node_id'"), "cli");
}

// The version must not depend on the meta row being there: with the row deleted the store still
// answers 4, not an empty text.
TEST_F(StoreOpenTest, SchemaVersionWithoutMetaRowIsTheBuiltOne) {
  exec("DELETE FROM meta WHERE key = 'schema_version'");
  EXPECT_EQ(store().schemaVersion(), "4");
}

TEST_F(StoreOpenTest, LimitAndWindowDefaults) {
  struct Case {
    int64_t limit;
    std::chrono::nanoseconds window;
    int64_t wantLimit;
    // In seconds: a window of 2 minutes has to come back as 120, and a zero or negative one as the
    // default 3600. Limit and window fall back separately, so {7, 0 s} keeps its 7 and {-5, 1 h}
    // gets 100.
    int64_t wantWindow;
  } cases[] = {
      {0, std::chrono::hours(1), 100, 3600},
      {-5, std::chrono::hours(1), 100, 3600},
      {7, std::chrono::seconds(0), 7, 3600},
      {7, std::chrono::minutes(-1), 7, 3600},
      {7, std::chrono::minutes(2), 7, 120},
  };
  int64_t owner = addUser("alice");
  login("dev-1", "open-1", owner);
  for (const auto& c : cases) {
    ASSERT_TRUE(open(c.limit, c.window));
    // The clock stands still between the cases, so without this the take would count into the
    // previous case's window instead of starting its own.
    exec("DELETE FROM ranklist_quota");
    auto r = store().takeQuota("dev-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->limit, c.wantLimit);
    // The window length is not read directly; the distance between start and reset shows which one
    // the store really applied.
    EXPECT_EQ(r->resetAt - r->windowStart, c.wantWindow);
  }
}

TEST(StoreOpenPath, BlankPathUsesDataDirAndBareNameMakesNoDir) {
  fs::path dir = makeTempDir();
  fs::path old = fs::current_path();
  // Both the default path and the bare name are relative, so the working directory decides where
  // the files land. It belongs to the whole process, which is why the old one is kept and put back
  // at the end.
  fs::current_path(dir);
  {
    auto s = openStore("  \t", "n", 100, std::chrono::hours(1));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(resolveDBPath("  \t"), "data/vorn.db");
    EXPECT_TRUE(fs::exists(dir / "data" / "vorn.db"));
    EXPECT_EQ(mode((dir / "data").string()), 0700);
    (void)(*s)->close();
  }
  // Clears the directory made by the first open, so any directory found by the scan below can only
  // come from opening the bare name.
  fs::remove_all(dir / "data");
  {
    auto s = openStore("bare.db", "n", 100, std::chrono::hours(1));
    ASSERT_TRUE(s) << s.error().text();
    (void)(*s)->close();
  }
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.is_directory()) << e.path();
  // The process has to leave the temporary directory before it is removed, or later relative paths
  // would start from a directory that is gone.
  fs::current_path(old);
  fs::remove_all(dir);
}

// Neither a nor a/b exists beforehand. Both levels must be created with 0700, not just the
// innermost one that holds the file.
TEST(StoreOpenPath, NestedDirectoriesAreCreatedPrivate) {
  fs::path dir = makeTempDir();
  auto s = openStore((dir / "a" / "b" / "x.db").string(), "n", 100, std::chrono::hours(1));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(mode((dir / "a").string()), 0700);
  EXPECT_EQ(mode((dir / "a" / "b").string()), 0700);
  (void)(*s)->close();
  fs::remove_all(dir);
}

// Each case lets opening get one step further before it breaks: creating the directory,
// connecting, then building the schema. Only the start of the text is compared, because what
// follows the prefix can vary with the system or SQLite.
TEST(StoreOpenFailure, TextsNameTheFailingStep) {
  fs::path dir = makeTempDir();
  struct Case {
    const char* name;
    // Runs in the loop just before the open, while wantPrefix is built together with the table. A
    // prefix may therefore use the path but nothing that setup creates.
    std::function<std::string()> setup;  // returns the path to open
    std::string wantPrefix;
  } cases[] = {
      {"directory blocked by a file",
       [&] {
         // A regular file stands where the directory should be, so nothing can be created beneath
         // it. The temporary stream closes at the end of the statement, so the file is complete
         // before the path is returned.
         std::ofstream(dir / "plain") << "x";
         return (dir / "plain" / "x.db").string();
       },
       "创建数据目录失败: "},
      {"not a database",
       [&] {
         // The file is long enough to hold a SQLite header but does not start with one, so it is
         // refused as a database instead of being taken for a new, empty one.
         std::ofstream(dir / "junk.db") << std::string(4096, 'j');
         return (dir / "junk.db").string();
       },
       "连接本地数据库失败(" + (dir / "junk.db").string() + "): 数据库文件已损坏或不是 SQLite 数据库"},
      {"schema statement fails",
       [&] {
         // This file is a valid database, so the directory and connection steps pass. The view
         // occupies the name of a table the schema needs, and SQLite cannot index a view, so
         // building the schema fails.
         auto c = sqlite::Connection::open((dir / "view.db").string());
         EXPECT_TRUE(c);
         EXPECT_TRUE((*c)->exec("CREATE VIEW node_sessions AS SELECT 1 AS user_id"));
         return (dir / "view.db").string();
       },
       "初始化库结构失败: "},
  };
  for (auto& c : cases) {
    auto s = openStore(c.setup(), "n", 100, std::chrono::hours(1));
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(text::hasPrefix(s.error().text(), c.wantPrefix)) << c.name << ": " << s.error().text();
    // NotFound is the kind the store gives for a missing account, so a failed open must not look
    // like one.
    EXPECT_FALSE(s.error().is(ErrKind::NotFound));
  }
  fs::remove_all(dir);
}

// Builds an older file by hand, opens it twice through the store and then looks at it over a plain
// connection. The first open must upgrade it and log each step; the second must find nothing left
// to do.
TEST(StoreMigration, AddsMissingColumnsOnceWithLogLines) {
  fs::path dir = makeTempDir();
  std::string path = (dir / "old.db").string();
  {
    // An accounts table from before the invalid-token mark.
    auto c = sqlite::Connection::open(path);
    ASSERT_TRUE(c);
    // The two tables lack token_invalid_at, token_invalid_reason and previous_login_at. The user
    // row gets id 1, which the account's owner_user_id refers to, and the rows exist so the test
    // can see what the added columns hold for old data.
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
  // Lines and order must match exactly. Of the tables the hand-made file lacks, only usage_hourly
  // is reported; ranklist_quota is missing there too, yet its creation logs nothing.
  std::vector<std::string> want = {"[store] 迁移: accounts 表新增列 token_invalid_at",
                                   "[store] 迁移: accounts 表新增列 token_invalid_reason",
                                   "[store] 迁移: node_users 表新增列 previous_login_at",
                                   "[store] 迁移: 新增表 usage_hourly"};
  {
    LogCapture log;
    auto s = openStore(path, "n", 100, std::chrono::hours(1));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(log.lines(), want);
    // Owner 0 does not restrict the lookup to one user: the account belongs to user 1 and is still
    // found.
    auto acc = (*s)->getAccount(0, "dev-old");
    ASSERT_TRUE(acc);
    // An upgraded account must not come out as marked: time 0 and an empty reason are the unmarked
    // state.
    EXPECT_EQ(acc->tokenInvalidAt, 0);
    EXPECT_EQ(acc->tokenInvalidReason, "");
    EXPECT_FALSE(acc->tokenInvalid());
    (void)(*s)->close();
  }
  {
    LogCapture log;
    auto s = openStore(path, "n", 100, std::chrono::hours(1));
    ASSERT_TRUE(s);
    EXPECT_TRUE(log.lines().empty());
    (void)(*s)->close();
  }
  auto c = sqlite::Connection::open(path);
  ASSERT_TRUE(c);
  // Table and column are spelled in another case than in the schema, since SQLite compares such
  // names without regard to case.
  auto has = tableHasColumn(**c, "ACCOUNTS", "Token_Invalid_Reason");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  // The change counter came with the upgrade: any connection's write to the
  // three counted tables bumps it, once per row.
  auto count = [&] {
    auto n = readChangeCount(**c);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  };
  // Taken after both opens, so the difference at the end comes from the loop's statements alone.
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
  // Seven statements touch nine rows: 1 + 1 + 1 + 1, then 2 for the account with its quota row, 1
  // for the new account, and 2 for the user with that account. Rows removed by cascade count like
  // rows removed directly.
  EXPECT_EQ(count(), n0 + 9);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::testing
