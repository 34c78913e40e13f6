// `demo-usage`: a plausible past week of metered calls for the demo, so its
// usage charts have something to show before anyone calls the API. Written
// through the store's own batch call; never part of serving.
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "app/internal/cli.h"
#include "base/clock.h"

namespace vorn {

namespace {

constexpr int kDemoHours = 168;
constexpr int kDemoAccounts = 3;
constexpr std::string_view kDemoRemark = "演示数据";

// Calls per hour of day for the busiest account: quiet at night, a lunch
// peak and an evening one.
double hourlyRate(int localHour) {
  double lunch = std::exp(-std::pow(localHour - 13, 2) / 6.0);
  double evening = std::exp(-std::pow(localHour - 21, 2) / 5.0);
  return 2 + 30 * lunch + 55 * evening;
}

int localHourOf(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_hour;
}

// The accounts to give a history: every account there is, or a few marked
// demo accounts of the first administrator when there are none.
Result<std::vector<Account>> demoAccounts(Store& st) {
  ListFilter all;
  auto accounts = st.listAccounts(all);
  if (!accounts) return accounts.error();
  if (!accounts->empty()) return accounts;
  auto admin = st.adminUserID();
  if (!admin) return admin.error().wrap("找不到管理员（先启动一次节点或 adduser）: ");
  for (int i = 1; i <= kDemoAccounts; ++i) {
    Account a;
    a.xcxOpenid = fmt::format("demo-usage-{}", i);
    a.openid = fmt::format("demo-usage-openid-{}", i);
    a.ownerUserId = *admin;
    a.nickname = fmt::format("演示账号 {}", i);
    a.remark = std::string(kDemoRemark);
    a.loginType = "qq";
    // the token scripts/demo gives the simulator, so the demo shows them logged in
    a.accessToken = fmt::format("demo-access-demo-usage-{}", i);
    a.enabled = true;
    auto saved = st.upsertAccount(a);
    if (!saved) return saved.error();
    accounts->push_back(std::move(*saved));
  }
  return accounts;
}

std::vector<UsageCount> demoWeek(const std::vector<Account>& accounts, int64_t now) {
  std::mt19937 gen(20240601);
  std::vector<UsageCount> out;
  for (int64_t hour : usageHours(now, kDemoHours)) {
    double rate = hourlyRate(localHourOf(hour));
    int64_t exhausted = 0;
    for (size_t i = 0; i < accounts.size(); ++i) {
      const Account& a = accounts[i];
      double share = 1.0 / static_cast<double>(i + 1);  // the first account carries the most
      std::poisson_distribution<int64_t> calls(rate * share);
      UsageCount u{a.ownerUserId, a.xcxOpenid, hour};
      int64_t n = calls(gen);
      u.failed = std::binomial_distribution<int64_t>(n, 0.03)(gen);
      u.ok = n - u.failed;
      u.switched = std::bernoulli_distribution(0.01)(gen) ? 1 : 0;
      if (u.ok + u.failed + u.switched > 0) out.push_back(std::move(u));
      if (rate > 40 && i == 0) exhausted += std::poisson_distribution<int64_t>(rate / 20)(gen);
    }
    if (exhausted > 0 && !accounts.empty()) out.push_back({accounts[0].ownerUserId, "", hour, 0, 0, exhausted, 0});
  }
  return out;
}

}  // namespace

int cliDemoUsage(Store& st, CliIO io) {
  int64_t now = SystemClock::instance().unix();
  UsageQuery week;
  week.from = usageHours(now, kDemoHours).front();
  week.to = now + 1;
  auto had = st.readUsage(week, UsageGroup::Owner);
  if (!had) {
    io.err << "读取用量失败: " << had.error().text() << "\n";
    return 1;
  }
  if (!had->empty()) {
    io.out << "库中已有近一周的用量记录，不再写入演示数据\n";
    return 0;
  }
  if (st.usageRetention().count() <= 0) st.setUsageRetention(std::chrono::hours(24 * 7));
  auto accounts = demoAccounts(st);
  if (!accounts) {
    io.err << "准备演示账号失败: " << accounts.error().text() << "\n";
    return 1;
  }
  auto counts = demoWeek(*accounts, now);
  if (auto w = st.recordUsage(counts); !w) {
    io.err << "写入演示用量失败: " << w.error().text() << "\n";
    return 1;
  }
  io.out << fmt::format("已为 {} 个账号写入近 {} 小时的演示用量（{} 行，仅供演示）\n", accounts->size(), kDemoHours,
                        counts.size());
  return 0;
}

}  // namespace vorn
