// The SQLite implementation of the four repositories. One instance serves
// all of them; its operations live in storage_accounts.cpp,
// storage_users.cpp and storage_quota.cpp.
#pragma once
#ifndef VORN_STORE_INTERNAL
#error "store internal header"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/internal/sqlite.h"
#include "store/ledger.h"
#include "store/store.h"
#include "store/usage.h"

namespace vorn {

// Reading order of every account query, relied on by scanAccount.
inline constexpr std::string_view kAccountColumns =
    "id, xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, msdktoken, user_key, "
    "access_token, game_openid, game_roleid, gameareaid, game_serverid, roles_json, remark, enabled, "
    "token_expires_at, node_id, created_at, updated_at, last_login_at, token_invalid_at, token_invalid_reason";

// Reading order of every user query, relied on by scanUser.
inline constexpr std::string_view kUserColumns =
    "id, username, password_hash, role, enabled, api_token, api_token_at, created_at, last_login_at, previous_login_at";
inline constexpr int kUserColumnCount = 10;

// The account in the current row, from column `first` on.
Account readAccount(const sqlite::Stmt& s, int first = 0);
NodeUser readUser(const sqlite::Stmt& s, int first = 0);
// Steps once: the row's record, NotFound when there is no row, or the
// database's error.
Result<Account> scanAccount(sqlite::Stmt& s);
Result<NodeUser> scanUser(sqlite::Stmt& s);

// Whether the table has the column, ignoring ASCII case.
Result<bool> tableHasColumn(sqlite::Connection& c, std::string_view table, std::string_view column);

class SqliteStore final : public AccountRepo, public UserRepo, public SessionRepo, public QuotaRepo {
 public:
  struct Settings {
    std::string nodeId;
    QuotaPolicy quota;
    const Clock* clock = nullptr;
    const CredentialPolicy* credentials = nullptr;
    RandomSource* random = nullptr;
  };
  SqliteStore(std::unique_ptr<sqlite::Pool> pool, Settings s);

  int64_t nowUnix() const { return clock_->unix(); }
  std::string schemaVersion();
  Status close();
  Result<CommittedCounts> commitQuotaCounts(const std::vector<QuotaCount>& counts, std::span<const UsageCount> usage);
  Result<int64_t> changeCount();
  const std::string& path() const { return pool_->path(); }

  // AccountRepo
  Result<int64_t> accountOwner(std::string_view xcx) override;
  Result<int64_t> countAccounts(int64_t owner_id) override;
  Result<bool> deleteAccount(int64_t owner_id, std::string_view xcx) override;
  Result<Account> getAccount(int64_t owner_id, std::string_view xcx) override;
  Result<std::vector<Account>> listAccounts(const ListFilter& filter) override;
  Result<Account> markAccountTokenInvalid(std::string_view xcx, std::string_view reason) override;
  Result<Account> mergeAccount(const Account& acc) override;
  Result<Account> pickAccount(int64_t owner_id, const std::vector<std::string>& skip) override;
  Result<std::vector<PickCandidate>> pickCandidates(int64_t owner_id) override;
  Result<Account> updateAccount(int64_t owner_id, std::string_view xcx, const AccountPatch& patch) override;
  Result<Account> upsertAccount(const Account& acc) override;

  // UserRepo
  Result<int64_t> adminUserID() override;
  Result<int64_t> countUsers() override;
  Result<NodeUser> createUser(std::string_view name, std::string_view password, std::string_view role) override;
  Result<bool> deleteUser(int64_t id) override;
  Result<NodeUser> getUserByID(int64_t id) override;
  Result<NodeUser> getUserByName(std::string_view name) override;
  Result<NodeUser> getUserByToken(std::string_view token) override;
  Result<std::vector<NodeUser>> listUsers() override;
  Result<NodeUser> resetUserToken(int64_t id) override;
  Status setUserEnabled(int64_t id, bool enabled) override;
  Status setUserPassword(int64_t id, std::string_view password) override;
  Status setUserRole(int64_t id, std::string_view role) override;
  Status touchUserLogin(int64_t id) override;

  // SessionRepo
  Result<int64_t> cleanupSessions() override;
  Status createSession(std::string_view token_hash, int64_t user_id, std::chrono::nanoseconds lifetime) override;
  Result<bool> deleteSession(std::string_view token_hash) override;
  Result<int64_t> deleteUserSessions(int64_t user_id, std::string_view keep_hash) override;
  Result<NodeUser> sessionUser(std::string_view token_hash) override;

  // QuotaRepo
  Result<QuotaItems> quotaByOwner(int64_t owner_id) override;
  Result<QuotaRows> quotaRows(int64_t owner_id) override;
  Result<QuotaResult> quotaStatus(std::string_view key) override;
  Result<QuotaResult> takeQuota(std::string_view key) override;

  // Usage history (usage.cpp); see Store.
  void setUsageRetention(std::chrono::seconds keep) { usageRetention_ = keep.count(); }
  std::chrono::seconds usageRetention() const { return std::chrono::seconds(usageRetention_.load()); }
  Status recordUsage(std::span<const UsageCount> counts);
  Result<std::vector<UsageCount>> readUsage(const UsageQuery& q, UsageGroup g);
  Result<int64_t> pruneUsage();

 private:
  using Conn = sqlite::Connection;

  Result<sqlite::Pool::Lease> conn() { return pool_->acquire(); }
  // For the work of one request: interrupted past sqlite::kWorkBound.
  Result<sqlite::Pool::Lease> requestConn() { return pool_->acquireBounded(sqlite::kWorkBound); }

  // Lookups on one connection: inside its open transaction when it has
  // one. A helper never takes a second connection, so no caller can wait
  // on the pool while holding one.
  static Result<Account> accountByID(Conn& c, int64_t id);
  static Result<Account> accountByXcx(Conn& c, std::string_view xcx);
  static Result<Account> accountByOpenid(Conn& c, std::string_view openid);
  static Result<Account> getAccount(Conn& c, int64_t owner_id, std::string_view xcx);
  static Result<NodeUser> userByID(Conn& c, int64_t id);

  Result<int64_t> insertAccount(Conn& c, const Account& a, bool enabled, int64_t last_login, int64_t now);
  Result<Result<QuotaResult>> takeOne(sqlite::Connection& c, std::string_view key, int64_t now, int64_t n = 1);

  std::unique_ptr<sqlite::Pool> pool_;
  const std::string nodeId_;
  const QuotaPolicy policy_;
  const Clock* clock_;
  const CredentialPolicy* credentials_;
  RandomSource* random_;
  std::atomic<int64_t> usageRetention_{std::chrono::seconds(kDefaultUsageRetention).count()};
  std::atomic<int64_t> usagePrunedAt_{0};  // store clock; 0: not yet
};

}  // namespace vorn
