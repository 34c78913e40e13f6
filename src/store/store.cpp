/*
 * Brings the SQLite file to the schema this code expects and implements the parts of Store that do
 * more than forward to a repository. openStore prepares the directory and the file, then uses one
 * pooled connection for base tables, missing columns, added tables, change-counting triggers and
 * meta rows, in that order, since later steps need the tables of earlier ones. Every open repeats
 * the whole sequence, so a statement added to it must be harmless on a database that already has
 * its result. The usage methods work through db_, which is null for a Store over other
 * repositories, and fall back there to an error or to zero.
 */
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "base/text.h"
#include "base/logging.h"
#include "store/internal/sqlite.h"
#include "store/internal/sqlite_store.h"
#include "store/change_watch.h"

namespace vorn {

namespace {

// Applied in this order; each creates only what does not exist yet.
constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS node_users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'user',
  enabled INTEGER NOT NULL DEFAULT 1,
  api_token TEXT NOT NULL DEFAULT '',
  api_token_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_login_at INTEGER NOT NULL DEFAULT 0,
  previous_login_at INTEGER NOT NULL DEFAULT 0))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS idx_users_api_token ON node_users(api_token) WHERE api_token <> '')",
    R"(CREATE TABLE IF NOT EXISTS node_sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES node_users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL))",
    R"(CREATE INDEX IF NOT EXISTS idx_sessions_user ON node_sessions(user_id))",
    R"(CREATE INDEX IF NOT EXISTS idx_sessions_expire ON node_sessions(expires_at))",
    R"(CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  xcx_openid TEXT NOT NULL UNIQUE,
  openid TEXT NOT NULL DEFAULT '',
  owner_user_id INTEGER NOT NULL REFERENCES node_users(id) ON DELETE CASCADE,
  userid TEXT NOT NULL DEFAULT '',
  nickname TEXT NOT NULL DEFAULT '',
  login_type TEXT NOT NULL DEFAULT '',
  token TEXT NOT NULL DEFAULT '',
  msdktoken TEXT NOT NULL DEFAULT '',
  user_key TEXT NOT NULL DEFAULT '',
  access_token TEXT NOT NULL DEFAULT '',
  game_openid TEXT NOT NULL DEFAULT '',
  game_roleid TEXT NOT NULL DEFAULT '',
  gameareaid TEXT NOT NULL DEFAULT '',
  game_serverid TEXT NOT NULL DEFAULT '',
  roles_json TEXT NOT NULL DEFAULT '[]',
  remark TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  token_expires_at TEXT NOT NULL DEFAULT '',
  node_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_login_at INTEGER NOT NULL DEFAULT 0,
  token_invalid_at INTEGER NOT NULL DEFAULT 0,
  token_invalid_reason TEXT NOT NULL DEFAULT ''))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS idx_accounts_openid ON accounts(openid) WHERE openid <> '')",
    R"(CREATE INDEX IF NOT EXISTS idx_accounts_owner ON accounts(owner_user_id))",
    R"(CREATE INDEX IF NOT EXISTS idx_accounts_enabled ON accounts(enabled))",
    R"(CREATE INDEX IF NOT EXISTS idx_accounts_updated ON accounts(updated_at DESC))",
    R"(CREATE TABLE IF NOT EXISTS ranklist_quota (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  window_start INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL))",
    R"(CREATE INDEX IF NOT EXISTS idx_quota_updated ON ranklist_quota(updated_at DESC))",
};
// A statement added above must raise this count or the build stops. CREATE TABLE IF NOT EXISTS
// leaves an existing table as it is, so a new column needs a line in kMigrations as well.
static_assert(sizeof kSchema / sizeof kSchema[0] == 13);

// One column to add where a table predates it. The column must be the one the SQL adds: with a
// mismatch the check would miss it on the next open, and ALTER TABLE would fail on a duplicate
// column.
struct Migration {
  const char* table;
  const char* column;
  const char* sql;
};
// These columns are in kSchema too, so a new file skips every line here. SQLite accepts an added
// NOT NULL column only with a non-null default, which is also what existing rows then read.
constexpr Migration kMigrations[] = {
    {"accounts", "token_invalid_at", "ALTER TABLE accounts ADD COLUMN token_invalid_at INTEGER NOT NULL DEFAULT 0"},
    {"accounts", "token_invalid_reason",
     "ALTER TABLE accounts ADD COLUMN token_invalid_reason TEXT NOT NULL DEFAULT ''"},
    {"node_users", "previous_login_at",
     "ALTER TABLE node_users ADD COLUMN previous_login_at INTEGER NOT NULL DEFAULT 0"},
};

// Tables added after the first release; a fresh file gets them without a
// migration line.
struct TableMigration {
  std::string_view table;
  std::string_view create;
  // Executed on every open, whether or not the table was just created, so it must be repeatable.
  std::string_view index;
};
constexpr TableMigration kTableMigrations[] = {
    {kUsageTable, kUsageTableSQL, kUsageIndexSQL},
};

// With op "mkdir", path "/srv/db" and ENOTDIR the text is "mkdir /srv/db: Not a directory".
Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Every missing directory on the way gets mode 0700.
Status makeDirs(const std::filesystem::path& dir) {
  // Grows by one component per round: "/srv/vorn/db" gives "/", "/srv", "/srv/vorn" and
  // "/srv/vorn/db", so each parent exists before its child is made.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // The root and "." need no creating, and a trailing slash yields an empty last part.
    if (part.empty() || part == "/" || part == "." ) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory passes. A directory already there
    // keeps its mode.
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errnoError("mkdir", cur.string(), ENOTDIR);
      continue;
    }
    // Another process may create the directory between the stat and this call; EEXIST is therefore
    // no failure.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir", cur.string(), errno);
  }
  return {};
}

// No transaction is opened around the loop: statements before a failure can stay applied, and the
// next open passes over them.
Status applySchema(sqlite::Connection& c) {
  for (const char* stmt : kSchema)
    if (auto st = c.exec(stmt); !st) return st.error().wrap("初始化库结构失败: ");
  return {};
}

// The comparison is by exact case, although SQLite ignores case when it resolves table names, so
// pass the name as it was created.
Result<bool> tableExists(sqlite::Connection& c, std::string_view table) {
  auto s = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!s) return s.error();
  s->bind(1, table);
  return s->step();
}

// Tells an existing database from an empty new file, which works only before applySchema has run.
Result<bool> hasAnyTable(sqlite::Connection& c) {
  auto s = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' LIMIT 1");
  if (!s) return s.error();
  return s->step();
}

// The fresh flag only silences the log line; a missing table is created either way.
Status migrateTables(sqlite::Connection& c, bool fresh) {
  for (const auto& m : kTableMigrations) {
    auto has = tableExists(c, m.table);
    if (!has) return has.error().wrap(fmt::format("读取表结构失败({}): ", m.table));
    if (!*has) {
      if (auto st = c.exec(m.create); !st) return st.error().wrap(fmt::format("迁移 {} 失败: ", m.table));
      if (!fresh) logf("[store] 迁移: 新增表 {}", m.table);
    }
    // Outside the check above, so that a database left with the table but no index gets the index
    // on a later open.
    if (auto st = c.exec(m.index); !st) return st.error().wrap(fmt::format("迁移 {} 失败: ", m.table));
  }
  return {};
}

// Needs applySchema first, because ALTER TABLE requires the table. It also fails on a column
// already present, hence the look at the columns before each one.
Status migrateSchema(sqlite::Connection& c) {
  for (const auto& m : kMigrations) {
    auto has = tableHasColumn(c, m.table, m.column);
    if (!has) return has.error().wrap(fmt::format("读取表结构失败({}): ", m.table));
    if (*has) continue;
    if (auto st = c.exec(m.sql); !st) return st.error().wrap(fmt::format("迁移 {}.{} 失败: ", m.table, m.column));
    logf("[store] 迁移: {} 表新增列 {}", m.table, m.column);
  }
  return {};
}

// The change counter that lets in-memory copies of these tables tell their
// own writes from anyone else's (the command line tool, an operator's
// sqlite3): every row written bumps it, whoever writes.
constexpr const char* kCountedTables[] = {"node_users", "accounts", "ranklist_quota"};

// Creates nine triggers, three per table, with names like accounts_counted_insert. They fire per
// row and inside the writer's transaction: an update of five rows adds 5, and a rollback takes it
// back. An existing trigger is kept, so a changed body would not reach older databases under the
// same name.
Status addChangeCounter(sqlite::Connection& c) {
  for (const char* table : kCountedTables) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      // Triggers cannot hold bound parameters, so the key is written into the SQL and must not
      // contain a single quote. The value column is TEXT: "41" is cast to 41, raised to 42 and
      // stored as "42".
      std::string sql = fmt::format(
          "CREATE TRIGGER IF NOT EXISTS {0}_counted_{1} AFTER {2} ON {0} BEGIN "
          "UPDATE meta SET value = CAST(value AS INTEGER) + 1 WHERE key = '{3}'; END",
          table, text::lower(op), op, kChangeCountKey);
      if (auto st = c.exec(sql); !st) return st.error().wrap("初始化库结构失败: ");
    }
  }
  return {};
}

// The SQL must have exactly two placeholders, key first and value second.
Status putMeta(sqlite::Connection& c, std::string_view sql, std::string_view key, std::string_view value) {
  auto s = c.prepare(sql);
  if (!s) return s.error();
  s->bindAll(key, value);
  return s->run();
}

// Meta rows follow two rules: node_id and schema_version are overwritten with the current values
// on each open, while created_at and the change counter keep what the first open wrote.
Status initMeta(sqlite::Connection& c, std::string_view nodeId, int64_t now) {
  static constexpr std::string_view kUpsert =
      "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
  static constexpr std::string_view kKeep = "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO NOTHING";
  if (auto st = putMeta(c, kUpsert, "node_id", nodeId); !st) return st.error().wrap("写入 meta(node_id) 失败: ");
  if (auto st = putMeta(c, kUpsert, "schema_version", kSchemaVersion); !st)
    return st.error().wrap("写入 schema_version 失败: ");
  if (auto st = putMeta(c, kKeep, "created_at", std::to_string(now)); !st)
    return st.error().wrap("写入 created_at 失败: ");
  // Restarting the counter at 0 could bring it back to a number a reader has already seen and hide
  // the writes in between.
  if (auto st = putMeta(c, kKeep, kChangeCountKey, "0"); !st)
    return st.error().wrap(fmt::format("写入 {} 失败: ", kChangeCountKey));
  return {};
}

// The data is private to the node: the file and its WAL companions are
// created and kept at 0600.
void precreatePrivate(const std::string& path) {
  // Creating the file here fixes its mode before SQLite would create it with a wider default.
  // Without O_TRUNC existing data stays untouched. The descriptor is closed before the pool is
  // built, since closing any descriptor of a file drops the process's POSIX locks on it, which
  // SQLite uses.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}
// Also narrows a file that existed with a wider mode. A companion that is absent just makes its
// chmod fail, which is ignored.
void restrictMode(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
}


}  // namespace

// ---- Store ----

Store::Store(std::shared_ptr<AccountRepo> accounts, std::shared_ptr<UserRepo> users,
             std::shared_ptr<SessionRepo> sessions, std::shared_ptr<QuotaRepo> quota)
    : accounts_(std::move(accounts)),
      users_(std::move(users)),
      sessions_(std::move(sessions)),
      quota_(std::move(quota)) {}

// All four repository pointers and db_ share ownership of the same SqliteStore.
Store::Store(std::shared_ptr<SqliteStore> db, std::string path, QuotaPolicy policy)
    : db_(db), accounts_(db), users_(db), sessions_(db), quota_(db), path_(std::move(path)), policy_(policy) {}

Store::~Store() = default;

std::string Store::schemaVersion() { return db_ ? db_->schemaVersion() : std::string(kSchemaVersion); }

// Without a database this succeeds and leaves the other repositories alone.
Status Store::close() { return db_ ? db_->close() : Status{}; }

// Without a database the value is dropped, and usageRetention goes on reading 0.
void Store::setUsageRetention(std::chrono::seconds keep) {
  if (db_) db_->setUsageRetention(keep);
}

std::chrono::seconds Store::usageRetention() const {
  return db_ ? db_->usageRetention() : std::chrono::seconds(0);
}

Status Store::recordUsage(const std::vector<UsageCount>& counts) {
  if (!db_) return Error("没有用量记录");
  return db_->recordUsage(counts);
}

Result<std::vector<UsageCount>> Store::readUsage(const UsageQuery& q, UsageGroup g) {
  if (!db_) return Error("没有用量记录");
  return db_->readUsage(q, g);
}

// With no usage history there is nothing to delete, so this gives 0 where recordUsage and
// readUsage give an error.
Result<int64_t> Store::pruneUsage() {
  if (!db_) return int64_t{0};
  return db_->pruneUsage();
}

// SQLite words primary-key violations the same way, as in "UNIQUE constraint failed:
// accounts.openid". The search covers the whole text, so a prefix added by wrap does not hide the
// match.
bool isUniqueViolation(const Error& e) { return e.text().find("UNIQUE constraint failed") != std::string::npos; }

// ---- openStore ----

std::string resolveDBPath(std::string_view path_in) {
  std::string path(text::trim(path_in));
  if (path.empty()) path = kDefaultDBPath;
  return path;
}

// Credentials and random stay null here, with the effects described at StoreDeps.
Result<std::unique_ptr<Store>> openStore(std::string_view path, std::string_view nodeId, int64_t quotaLimit,
                                         std::chrono::nanoseconds quotaWindow, const Clock* clock) {
  StoreDeps deps;
  deps.clock = clock;
  return openStore(path, nodeId, quotaLimit, quotaWindow, deps);
}

Result<std::unique_ptr<Store>> openStore(std::string_view path_in, std::string_view nodeId, int64_t quotaLimit,
                                         std::chrono::nanoseconds quotaWindow, const StoreDeps& deps) {
  std::string path = resolveDBPath(path_in);

  // A bare file name has an empty parent and needs no directory.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && dir != ".")
    if (auto st = makeDirs(dir); !st) return st.error().wrap("创建数据目录失败: ");

  if (path.find('\0') != std::string::npos) return Error("打开本地数据库失败: 路径含有空字符");
  precreatePrivate(path);
  auto pool = std::make_unique<sqlite::Pool>(path, kMaxDBConnections);

  SqliteStore::Settings settings;
  settings.nodeId = std::string(nodeId);
  // The same policy goes to SqliteStore and to the Store, so quotaPolicy() reports the values the
  // database code was given.
  const QuotaPolicy policy = QuotaPolicy::of(quotaLimit, quotaWindow);
  settings.quota = policy;
  settings.clock = deps.clock != nullptr ? deps.clock : &SystemClock::instance();
  // Passed on even when null; unlike the clock and the generator it has no default.
  settings.credentials = deps.credentials;
  settings.random = deps.random != nullptr ? deps.random : &threadRandom();

  // One deadline over connecting, schema, migrations and meta.
  auto deadline = std::chrono::steady_clock::now() + kOpenDeadline;
  {
    auto lease = pool->acquire(deadline);
    if (!lease) return lease.error().wrap(fmt::format("连接本地数据库失败({}): ", path));
    // Has to be asked before applySchema, after which tables exist in any case and a new file can
    // no longer be told apart.
    auto hadTables = hasAnyTable(**lease);
    if (!hadTables) return hadTables.error().wrap("初始化库结构失败: ");
    if (auto st = applySchema(**lease); !st) return st.error();
    if (auto st = migrateSchema(**lease); !st) return st.error();
    if (auto st = migrateTables(**lease, !*hadTables); !st) return st.error();
    if (auto st = addChangeCounter(**lease); !st) return st.error();
    // Seeds the counter row the triggers update. Until that row exists their UPDATE matches
    // nothing and writes go uncounted.
    if (auto st = initMeta(**lease, nodeId, settings.clock->unix()); !st) return st.error();
  }  // the lease goes back before the pool can be dropped on failure

  // Runs after the set-up writes, when the WAL companions can exist.
  restrictMode(path);
  // The pool belongs to SqliteStore from here on; on the earlier error returns the local
  // unique_ptr destroys it.
  auto db = std::make_shared<SqliteStore>(std::move(pool), std::move(settings));
  // Plain new, because this constructor is private and make_unique could not reach it.
  return std::unique_ptr<Store>(new Store(std::move(db), std::move(path), policy));
}

}  // namespace vorn
