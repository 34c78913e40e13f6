// The SQLite implementation of the four repositories. One instance serves
// all of them; its operations live in storage_accounts.cpp,
// storage_users.cpp and storage_quota.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"

namespace vorn {

// Reading order of every account query, relied on by scanAccount.
inline constexpr std::string_view kAccountColumns =
    "id, xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, msdktoken, user_key, "
    "access_token, game_openid, game_roleid, gameareaid, game_serverid, roles_json, remark, enabled, "
    "token_expires_at, node_id, created_at, updated_at, last_login_at, token_invalid_at, token_invalid_reason";

// Reading order of every user query, relied on by scanUser.
inline constexpr std::string_view kUserColumns =
    "id, username, password_hash, role, enabled, api_token, api_token_at, created_at, last_login_at";
inline constexpr int kUserColumnCount = 9;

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
    std::string node_id;
    int64_t quota_limit = kDefaultQuotaLimit;
    int64_t quota_window = kDefaultQuotaWindow.count();  // whole seconds
    const Clock* clock = nullptr;
    const CredentialPolicy* credentials = nullptr;
    RandomSource* random = nullptr;
  };
  SqliteStore(std::unique_ptr<sqlite::Pool> pool, Settings s);

  int64_t nowUnix() const { return clock_->unix(); }
  int64_t quota_limit() const { return limit_; }
  int64_t quota_window() const { return window_; }
  PickRule pick_rule() const { return PickRule{limit_, window_, clock_, random_}; }
  std::string SchemaVersion();
  Status Close();
  CountedTakes CommitQuotaCounts(const std::vector<QuotaCount>& counts);
  Result<int64_t> ChangeCount();

  // AccountRepo
  Result<int64_t> AccountOwner(std::string_view xcx) override;
  Result<int64_t> CountAccounts(int64_t owner_id) override;
  Result<bool> DeleteAccount(int64_t owner_id, std::string_view xcx) override;
  Result<Account> GetAccount(int64_t owner_id, std::string_view xcx) override;
  Result<std::vector<Account>> ListAccounts(const ListFilter& filter) override;
  Result<Account> MarkAccountTokenInvalid(std::string_view xcx, std::string_view reason) override;
  Result<Account> MergeAccount(const Account& acc) override;
  Result<Account> PickAccount(int64_t owner_id, const std::vector<std::string>& skip) override;
  Result<std::vector<PickCandidate>> PickCandidates(int64_t owner_id) override;
  Result<Account> UpdateAccount(int64_t owner_id, std::string_view xcx, const AccountPatch& patch) override;
  Result<Account> UpsertAccount(const Account& acc) override;

  // UserRepo
  Result<int64_t> AdminUserID() override;
  Result<int64_t> CountUsers() override;
  Result<NodeUser> CreateUser(std::string_view name, std::string_view password, std::string_view role) override;
  Result<bool> DeleteUser(int64_t id) override;
  Result<NodeUser> GetUserByID(int64_t id) override;
  Result<NodeUser> GetUserByName(std::string_view name) override;
  Result<NodeUser> GetUserByToken(std::string_view token) override;
  Result<std::vector<NodeUser>> ListUsers() override;
  Result<NodeUser> ResetUserToken(int64_t id) override;
  Status SetUserEnabled(int64_t id, bool enabled) override;
  Status SetUserPassword(int64_t id, std::string_view password) override;
  Status SetUserRole(int64_t id, std::string_view role) override;
  Status TouchUserLogin(int64_t id) override;

  // SessionRepo
  Result<int64_t> CleanupSessions() override;
  Status CreateSession(std::string_view token_hash, int64_t user_id, std::chrono::nanoseconds lifetime) override;
  Result<bool> DeleteSession(std::string_view token_hash) override;
  Result<NodeUser> SessionUser(std::string_view token_hash) override;

  // QuotaRepo
  Result<QuotaItems> QuotaByOwner(int64_t owner_id) override;
  Result<QuotaResult> QuotaStatus(std::string_view key) override;
  Result<QuotaResult> TakeQuota(std::string_view key) override;

 private:
  using Conn = sqlite::Connection;

  Result<sqlite::Pool::Lease> conn() { return pool_->acquire(); }

  // Lookups on one connection: inside its open transaction when it has
  // one. A helper never takes a second connection, so no caller can wait
  // on the pool while holding one.
  static Result<Account> accountByID(Conn& c, int64_t id);
  static Result<Account> accountByXcx(Conn& c, std::string_view xcx);
  static Result<Account> accountByOpenid(Conn& c, std::string_view openid);
  static Result<Account> getAccount(Conn& c, int64_t owner_id, std::string_view xcx);
  static Result<NodeUser> userByID(Conn& c, int64_t id);

  Result<int64_t> insertAccount(Conn& c, const Account& a, bool enabled, int64_t last_login, int64_t now);
  QuotaResult quotaOf(std::string_view key, int64_t window_start, int64_t used) const;
  Result<Result<QuotaResult>> takeOne(sqlite::Connection& c, std::string_view key, int64_t now, int64_t n = 1);

  std::unique_ptr<sqlite::Pool> pool_;
  const std::string node_id_;
  const int64_t limit_;
  const int64_t window_;
  const Clock* clock_;
  const CredentialPolicy* credentials_;
  RandomSource* random_;
};

}  // namespace vorn
