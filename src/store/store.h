// The local store: opening the SQLite file, schema, migrations, meta, and
// the Store facade over the four repositories.
//
// The store is synchronous and thread-safe (a pool of at most 4
// connections; a caller waits for a free one). Run its calls on a worker
// pool, never on an I/O thread. Errors keep their kind (NotFound, Conflict,
// Forbidden) through every wrap; callers test the kind, never the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/error.h"
#include "store/records.h"
#include "base/random.h"
#include "store/quota.h"
#include "store/usage.h"

namespace vorn {

inline constexpr std::string_view kSchemaVersion = "4";
inline constexpr size_t kMaxDBConnections = 4;
inline constexpr std::chrono::seconds kOpenDeadline{10};
inline constexpr int kTokenInvalidReasonMax = 200;

// An account pickAccount may choose from (enabled, token not marked), with
// its quota row as stored; whether the quota lets it be chosen depends on
// the moment of the pick.
struct PickCandidate {
  Account account;
  QuotaWindow quota;
};

class ChangeWatch;
struct QuotaCount;
struct CommittedCounts;

class AccountRepo {
 public:
  virtual ~AccountRepo() = default;
  // Owner of the account; NotFound when there is none.
  virtual Result<int64_t> accountOwner(std::string_view xcx) = 0;
  // Accounts of the owner; all accounts for an id of 0 or less.
  virtual Result<int64_t> countAccounts(int64_t owner_id) = 0;
  virtual Result<bool> deleteAccount(int64_t owner_id, std::string_view xcx) = 0;
  // An owner id of 0 or less reaches every account; another owner's
  // account is Forbidden.
  virtual Result<Account> getAccount(int64_t owner_id, std::string_view xcx) = 0;
  virtual Result<std::vector<Account>> listAccounts(const ListFilter& filter) = 0;
  virtual Result<Account> markAccountTokenInvalid(std::string_view xcx, std::string_view reason) = 0;
  // Sync and refresh path: fills in, never changes the owner.
  virtual Result<Account> mergeAccount(const Account& acc) = 0;
  // A usable account of the owner at random; NotFound when none.
  virtual Result<Account> pickAccount(int64_t owner_id, const std::vector<std::string>& skip) = 0;
  // Everything pickAccount chooses from for the owner, by id: the same
  // rule and draw over them choose the same account.
  virtual Result<std::vector<PickCandidate>> pickCandidates(int64_t /*owner_id*/) {
    return Error("选号候选不可读");
  }
  virtual Result<Account> updateAccount(int64_t owner_id, std::string_view xcx, const AccountPatch& patch) = 0;
  // Login path: overwrites and takes the account over for the new owner.
  virtual Result<Account> upsertAccount(const Account& acc) = 0;
};

class UserRepo {
 public:
  virtual ~UserRepo() = default;
  // The enabled administrator with the lowest id; NotFound when none.
  virtual Result<int64_t> adminUserID() = 0;
  virtual Result<int64_t> countUsers() = 0;
  virtual Result<NodeUser> createUser(std::string_view name, std::string_view password, std::string_view role) = 0;
  virtual Result<bool> deleteUser(int64_t id) = 0;
  virtual Result<NodeUser> getUserByID(int64_t id) = 0;
  // Ignores ASCII case.
  virtual Result<NodeUser> getUserByName(std::string_view name) = 0;
  // Enabled users only.
  virtual Result<NodeUser> getUserByToken(std::string_view token) = 0;
  virtual Result<std::vector<NodeUser>> listUsers() = 0;
  virtual Result<NodeUser> resetUserToken(int64_t id) = 0;
  virtual Status setUserEnabled(int64_t id, bool enabled) = 0;
  virtual Status setUserPassword(int64_t id, std::string_view password) = 0;
  virtual Status setUserRole(int64_t id, std::string_view role) = 0;
  virtual Status touchUserLogin(int64_t id) = 0;
};

class SessionRepo {
 public:
  virtual ~SessionRepo() = default;
  virtual Result<int64_t> cleanupSessions() = 0;
  // A lifetime of 0 or less means 30 days.
  virtual Status createSession(std::string_view token_hash, int64_t user_id, std::chrono::nanoseconds lifetime) = 0;
  virtual Result<bool> deleteSession(std::string_view token_hash) = 0;
  // Ends every session of the user but the one of keep_hash (none when
  // empty); gives how many ended.
  virtual Result<int64_t> deleteUserSessions(int64_t user_id, std::string_view keep_hash) = 0;
  // The user of a live session; a disabled user is Forbidden.
  virtual Result<NodeUser> sessionUser(std::string_view token_hash) = 0;
};

class QuotaRepo {
 public:
  virtual ~QuotaRepo() = default;
  virtual Result<QuotaItems> quotaByOwner(int64_t owner_id) = 0;
  // The ledger rows behind quotaByOwner, by device number (untouched for an
  // account without a row), for a reader that lays counts in memory over them.
  virtual Result<QuotaRows> quotaRows(int64_t /*owner_id*/) { return Error("额度行不可读"); }
  // Unknown or unmetered accounts read as untouched, without error.
  virtual Result<QuotaResult> quotaStatus(std::string_view key) = 0;
  // Counts one call, even past the limit; NotFound for an unknown key.
  virtual Result<QuotaResult> takeQuota(std::string_view key) = 0;
};

// The name, password and role rules and the password hashing that user
// writes apply. The authentication unit provides the real ones; tests may
// pass cheap ones (bcrypt at cost 12 takes a quarter of a second).
class CredentialPolicy {
 public:
  virtual ~CredentialPolicy() = default;
  virtual Status validateUsername(std::string_view name) const = 0;
  virtual Status validatePassword(std::string_view password) const = 0;
  virtual Result<std::string> normalizeRole(std::string_view role) const = 0;
  virtual Result<std::string> hashPassword(std::string_view password) const = 0;
};

class SqliteStore;

// What the store is built with besides its settings. Each may be null:
// the system clock and the per-thread generator are used then; without
// credentials the user writes that check a name, password or role fail.
struct StoreDeps {
  const Clock* clock = nullptr;
  const CredentialPolicy* credentials = nullptr;
  RandomSource* random = nullptr;
};

// The one object through which the node reaches its data. Every repository
// operation is forwarded unchanged.
class Store final : public AccountRepo, public UserRepo, public SessionRepo, public QuotaRepo {
 public:
  // A store over other repositories (tests of other units).
  Store(std::shared_ptr<AccountRepo> accounts, std::shared_ptr<UserRepo> users,
        std::shared_ptr<SessionRepo> sessions, std::shared_ptr<QuotaRepo> quota);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The quota policy the store was opened with.
  const QuotaPolicy& quotaPolicy() const { return policy_; }
  // meta's schema_version; kSchemaVersion when it cannot be read.
  std::string schemaVersion();
  // Closes the connection pool; no operation may be used afterwards.
  Status close();

  // The usage history (store/usage.h). Kept this long, 0 keeping none;
  // set before serving.
  void setUsageRetention(std::chrono::seconds keep);
  std::chrono::seconds usageRetention() const;
  // Adds counts in a write transaction of their own (tests, the demo); the
  // meter adds its counts inside its quota commit instead. Nothing is
  // written while the retention is 0.
  Status recordUsage(const std::vector<UsageCount>& counts);
  Result<std::vector<UsageCount>> readUsage(const UsageQuery& q, UsageGroup g);
  // Deletes the hours past the retention; at most once per
  // kUsagePruneEvery, 0 when it is too soon.
  Result<int64_t> pruneUsage();

  Result<int64_t> accountOwner(std::string_view xcx) override { return accounts_->accountOwner(xcx); }
  Result<int64_t> countAccounts(int64_t owner_id) override { return accounts_->countAccounts(owner_id); }
  Result<bool> deleteAccount(int64_t owner_id, std::string_view xcx) override {
    return accounts_->deleteAccount(owner_id, xcx);
  }
  Result<Account> getAccount(int64_t owner_id, std::string_view xcx) override {
    return accounts_->getAccount(owner_id, xcx);
  }
  Result<std::vector<Account>> listAccounts(const ListFilter& filter) override {
    return accounts_->listAccounts(filter);
  }
  Result<Account> markAccountTokenInvalid(std::string_view xcx, std::string_view reason) override {
    return accounts_->markAccountTokenInvalid(xcx, reason);
  }
  Result<Account> mergeAccount(const Account& acc) override { return accounts_->mergeAccount(acc); }
  Result<Account> pickAccount(int64_t owner_id, const std::vector<std::string>& skip) override {
    return accounts_->pickAccount(owner_id, skip);
  }
  Result<std::vector<PickCandidate>> pickCandidates(int64_t owner_id) override {
    return accounts_->pickCandidates(owner_id);
  }
  Result<Account> updateAccount(int64_t owner_id, std::string_view xcx, const AccountPatch& patch) override {
    return accounts_->updateAccount(owner_id, xcx, patch);
  }
  Result<Account> upsertAccount(const Account& acc) override { return accounts_->upsertAccount(acc); }

  Result<int64_t> adminUserID() override { return users_->adminUserID(); }
  Result<int64_t> countUsers() override { return users_->countUsers(); }
  Result<NodeUser> createUser(std::string_view name, std::string_view password, std::string_view role) override {
    return users_->createUser(name, password, role);
  }
  Result<bool> deleteUser(int64_t id) override { return users_->deleteUser(id); }
  Result<NodeUser> getUserByID(int64_t id) override { return users_->getUserByID(id); }
  Result<NodeUser> getUserByName(std::string_view name) override { return users_->getUserByName(name); }
  Result<NodeUser> getUserByToken(std::string_view token) override { return users_->getUserByToken(token); }
  Result<std::vector<NodeUser>> listUsers() override { return users_->listUsers(); }
  Result<NodeUser> resetUserToken(int64_t id) override { return users_->resetUserToken(id); }
  Status setUserEnabled(int64_t id, bool enabled) override { return users_->setUserEnabled(id, enabled); }
  Status setUserPassword(int64_t id, std::string_view password) override {
    return users_->setUserPassword(id, password);
  }
  Status setUserRole(int64_t id, std::string_view role) override { return users_->setUserRole(id, role); }
  Status touchUserLogin(int64_t id) override { return users_->touchUserLogin(id); }

  Result<int64_t> cleanupSessions() override { return sessions_->cleanupSessions(); }
  Status createSession(std::string_view token_hash, int64_t user_id, std::chrono::nanoseconds lifetime) override {
    return sessions_->createSession(token_hash, user_id, lifetime);
  }
  Result<bool> deleteSession(std::string_view token_hash) override { return sessions_->deleteSession(token_hash); }
  Result<int64_t> deleteUserSessions(int64_t user_id, std::string_view keep_hash) override {
    return sessions_->deleteUserSessions(user_id, keep_hash);
  }
  Result<NodeUser> sessionUser(std::string_view token_hash) override { return sessions_->sessionUser(token_hash); }

  Result<QuotaItems> quotaByOwner(int64_t owner_id) override { return quota_->quotaByOwner(owner_id); }
  Result<QuotaRows> quotaRows(int64_t owner_id) override { return quota_->quotaRows(owner_id); }
  Result<QuotaResult> quotaStatus(std::string_view key) override { return quota_->quotaStatus(key); }
  Result<QuotaResult> takeQuota(std::string_view key) override { return quota_->takeQuota(key); }

 private:
  friend Result<std::unique_ptr<Store>> openStore(std::string_view, std::string_view, int64_t,
                                                  std::chrono::nanoseconds, const StoreDeps&);
  // The in-memory ledger's operations (store/change_watch.h, store/ledger.h).
  friend std::unique_ptr<ChangeWatch> watchChanges(Store& store);
  friend Result<int64_t> changeCounter(Store& store);
  friend Result<CommittedCounts> commitQuotaCounts(Store& store, const std::vector<QuotaCount>& counts,
                                                   std::span<const UsageCount> usage);
  Store(std::shared_ptr<SqliteStore> db, std::string path, QuotaPolicy policy);

  std::shared_ptr<SqliteStore> db_;  // null for a store over other repositories
  std::shared_ptr<AccountRepo> accounts_;
  std::shared_ptr<UserRepo> users_;
  std::shared_ptr<SessionRepo> sessions_;
  std::shared_ptr<QuotaRepo> quota_;
  std::string path_;  // empty for a store over other repositories
  QuotaPolicy policy_;
};

// The database file a path names: "" or blank is kDefaultDBPath.
std::string resolveDBPath(std::string_view path);

// Opens (creating when needed) the database at resolveDBPath(path), applies the schema and migrations, writes meta. A limit
// below 1 becomes 100, a window of 0 or less one hour.
Result<std::unique_ptr<Store>> openStore(std::string_view path, std::string_view nodeId, int64_t quotaLimit,
                                         std::chrono::nanoseconds quotaWindow, const StoreDeps& deps);
Result<std::unique_ptr<Store>> openStore(std::string_view path, std::string_view nodeId, int64_t quotaLimit,
                                         std::chrono::nanoseconds quotaWindow, const Clock* clock = nullptr);

// A unique or primary-key violation.
bool isUniqueViolation(const Error& e);

}  // namespace vorn
