// A real store on a temporary SQLite file, with a settable clock, cheap
// credential rules and a seeded generator.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "base/logging.h"
#include "store/internal/sqlite.h"
#include "store/store.h"

namespace vorn::testing {

// Unix seconds, and 800 past a full UTC hour (472'222 * 3600 = 1'699'999'200), so tests of hour
// buckets start inside an hour and not on its edge.
inline constexpr int64_t kT0 = 1'700'000'000;

// Simple stand-ins for the authentication unit's rules; the hash is not a
// real one, which keeps the tests fast.
class FakeCredentials : public CredentialPolicy {
 public:
  Status validateUsername(std::string_view name) const override {
    // Store tests compare these messages word for word, so a changed text breaks them.
    if (name.size() < 3) return Error("用户名长度需在 3-32 位之间");
    return {};
  }
  Status validatePassword(std::string_view pw) const override {
    if (pw.size() < 8) return Error("口令至少 8 位");
    return {};
  }
  Result<std::string> normalizeRole(std::string_view role) const override {
    std::string r = text::lower(text::trim(role));
    if (r.empty() || r == "user") return std::string("user");
    if (r == "admin") return r;
    return Error("角色只能是 admin 或 user");
  }
  // Predictable on purpose: tests compare the stored value directly, "password1" giving
  // "hash:password1".
  Result<std::string> hashPassword(std::string_view pw) const override { return "hash:" + std::string(pw); }
};

inline std::filesystem::path makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-store-XXXXXX").string();
  // mkdtemp replaces the X characters in place and returns the same buffer, so tmpl must be
  // writable and outlive p; the return copies it into a path.
  char* p = mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  return p;
}

// Collects log lines without their date prefix while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this object's address, so the destructor has to take it out again before the
    // members go.
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      std::string_view s = line;
      // The prefix is 10 + 1 + 8 + 1 = 20 characters; a line no longer than that is kept whole.
      if (s.size() > 20) s.remove_prefix(20);  // "YYYY/MM/DD HH:MM:SS "
      if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
      lines_.emplace_back(s);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test gets its own directory and database. A derived fixture that overrides SetUp must call
// this one first, since store() is null until open() succeeds.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    path_ = (dir_ / "vorn.db").string();
    ASSERT_TRUE(open());
  }
  void TearDown() override {
    // Both connections are closed before the directory that holds their file is removed.
    raw_.reset();
    if (store_) (void)store_->close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Can be called again within a test to reopen the same file with other settings: the old store
  // is closed first, and the data stays on disk.
  bool open(int64_t limit = 100, std::chrono::nanoseconds window = std::chrono::hours(1),
            std::string nodeId = "node-a") {
    if (store_) (void)store_->close();
    store_.reset();
    StoreDeps deps;
    deps.clock = &clock_;
    deps.credentials = &creds_;
    deps.random = random_;
    auto s = openStore(path_, nodeId, limit, window, deps);
    if (!s) {
      ADD_FAILURE() << s.error().text();
      return false;
    }
    store_ = std::move(*s);
    return true;
  }

  Store& store() { return *store_; }

  int64_t addUser(const std::string& name, const std::string& role = "user") {
    auto u = store_->createUser(name, "password1", role);
    EXPECT_TRUE(u) << (u ? "" : u.error().text());
    // A failure is recorded but the test goes on, with 0 in place of an id.
    return u ? u->id : 0;
  }

  static Account makeAccount(const std::string& xcx, const std::string& openid, int64_t owner) {
    Account a;
    a.xcxOpenid = xcx;
    a.openid = openid;
    a.ownerUserId = owner;
    a.nickname = "nick-" + xcx;
    a.token = "token-" + xcx;
    a.enabled = true;
    return a;
  }

  Account login(const std::string& xcx, const std::string& openid, int64_t owner) {
    auto r = store_->upsertAccount(makeAccount(xcx, openid, owner));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : Account{};
  }

  // A side connection for raw checks and for setting up odd rows.
  sqlite::Connection& raw() {
    if (!raw_) {
      auto c = sqlite::Connection::open(path_);
      if (!c) throw std::runtime_error(c.error().text());
      raw_ = std::move(*c);
    }
    return *raw_;
  }
  void exec(const std::string& sql) {
    auto st = raw().exec(sql);
    // ASSERT leaves only this helper; the calling test continues after the recorded failure.
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  }
  int64_t queryInt(const std::string& sql) {
    auto s = raw().prepare(sql);
    if (!s) throw std::runtime_error(s.error().text());
    auto row = s->step();
    // A query without rows throws, so a missing row cannot pass for a 0.
    if (!row || !*row) throw std::runtime_error("no row: " + sql);
    return s->int64(0);
  }
  std::string queryText(const std::string& sql) {
    auto s = raw().prepare(sql);
    if (!s) throw std::runtime_error(s.error().text());
    auto row = s->step();
    if (!row || !*row) throw std::runtime_error("no row: " + sql);
    return s->text(0);
  }

  // The store holds pointers to clock_ and creds_, so they are declared before store_ and
  // destroyed after it.
  ManualClock clock_{kT0};
  FakeCredentials creds_;
  // Read in open(), so a test that sets it must call open() again.
  RandomSource* random_ = nullptr;
  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<sqlite::Connection> raw_;
};

}  // namespace vorn::testing
