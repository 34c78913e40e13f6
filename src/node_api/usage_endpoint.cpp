// The usage history: one point per local hour, totals per account and per
// node user, as JSON or as a CSV download.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "auth/auth.h"
#include "auth/token.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "net/offload.h"
#include "net/reply.h"
#include "node_api/node_api.h"
#include "node_api/internal/usage_csv.h"

namespace vorn {

namespace {

constexpr std::string_view kUsageAllRefused = "只有管理员可以查看全部用量";
// One, seven and thirty days in hours. The refusal text in parseUsageAsk repeats these numbers, so
// change them together.
constexpr int kUsageRanges[] = {24, 168, 720};

struct UsageAsk {
  int hours = 24;
  // Unset means no account filter, which is also what a blank query value gives.
  std::optional<std::string> xcx;
  bool csv = false;
  bool series = false;  // per-account hourly calls (the account cards' sparklines)
};

// Blank values keep the defaults of UsageAsk (24 hours, JSON, no series), while an unknown value
// is an error and not a silent default.
Result<UsageAsk> parseUsageAsk(const net::Request& r) {
  UsageAsk a;
  std::string hours(text::trim(r.queryValue("hours")));
  if (!hours.empty()) {
    // Compares texts instead of parsing a number, so "024" or "24h" is refused and a huge value
    // cannot overflow.
    auto it = std::find_if(std::begin(kUsageRanges), std::end(kUsageRanges),
                           [&](int n) { return hours == std::to_string(n); });
    if (it == std::end(kUsageRanges)) return Error("hours 只能是 24、168 或 720");
    a.hours = *it;
  }
  std::string xcx(text::trim(r.queryValue("xcx")));
  if (!xcx.empty()) a.xcx = std::move(xcx);
  std::string format = text::lower(text::trim(r.queryValue("format")));
  if (format == "csv") a.csv = true;
  else if (!format.empty() && format != "json") return Error("format 只能是 json 或 csv");
  std::string series = text::lower(text::trim(r.queryValue("series")));
  if (series == "account") a.series = true;
  else if (!series.empty()) return Error("series 只能是 account");
  return a;
}

struct UsageRead {
  std::vector<int64_t> hours;
  // Which lists are filled depends on the request: byHour and byAccount for JSON, byOwner for JSON
  // over every owner, byHourAccount for CSV or the series. The others stay empty, so a writer must
  // not read a list that readUsageRows skipped.
  std::vector<UsageCount> byHour, byAccount, byOwner, byHourAccount;
  std::unordered_map<int64_t, std::string> usernames;
};

// The exhausted and switched counts stay out: 7 ok, 2 failed and 1 exhausted make 9 calls.
// Sorting, shares and the series all use this figure.
int64_t callsOf(const UsageCount& u) { return u.ok + u.failed; }

void writeCounts(json::Writer& j, const UsageCount& u) {
  j.field("ok", u.ok);
  j.field("failed", u.failed);
  j.field("exhausted", u.exhausted);
  j.field("switched", u.switched);
  j.field("calls", callsOf(u));
}

// An owner without a known name still gets a label: 12 reads as "#12".
std::string nameOf(const UsageRead& d, int64_t owner) {
  auto it = d.usernames.find(owner);
  return it != d.usernames.end() ? it->second : "#" + std::to_string(owner);
}

// The points, dense: an hour without rows counts zeros.
void writePoints(json::Writer& j, const UsageRead& d) {
  j.key("points").beginArray();
  // One cursor walks the rows alongside the hours, so both must be in ascending order. With hours
  // 0, 3600, 7200 and rows at 0 and 7200, the cursor waits on the second row while 3600 is written
  // with zeros.
  auto row = d.byHour.begin();
  for (int64_t h : d.hours) {
    while (row != d.byHour.end() && row->hour < h) ++row;
    UsageCount u;
    if (row != d.byHour.end() && row->hour == h) u = *row;
    j.beginObject();
    j.field("hour", h);
    j.field("time", rfc3339Local(h));
    writeCounts(j, u);
    j.endObject();
  }
  j.endArray();
}

// Calls per hour of one account, aligned with the points.
void writeSeries(json::Writer& j, const UsageRead& d, const UsageCount& acc) {
  // Sums by hour, so the order of the rows does not matter here. The match is on owner and xcx
  // together, which keeps the same xcx under two owners apart. It scans all hourly rows once for
  // each account written.
  std::unordered_map<int64_t, int64_t> calls;
  for (const auto& u : d.byHourAccount)
    if (u.ownerId == acc.ownerId && u.xcx == acc.xcx) calls[u.hour] += callsOf(u);
  j.key("series").beginArray();
  for (int64_t h : d.hours) {
    auto it = calls.find(h);
    j.value(it != calls.end() ? it->second : int64_t{0});
  }
  j.endArray();
}

// Accounts by calls, busiest first; refusals with every account exhausted
// belong to no account and count only in the totals.
void writeAccounts(json::Writer& j, const UsageRead& d, const UsageAsk& ask) {
  std::vector<const UsageCount*> accounts;
  // Sums just the accounts that are listed, so their shares add up to 1, apart from rounding, when
  // there are calls.
  int64_t all = 0;
  for (const auto& u : d.byAccount) {
    if (u.xcx.empty()) continue;
    accounts.push_back(&u);
    all += callsOf(u);
  }
  // Sorts pointers into d.byAccount, leaving the rows in place; accounts with equal calls keep the
  // order in which the store returned them.
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const UsageCount* a, const UsageCount* b) { return callsOf(*a) > callsOf(*b); });
  j.key("accounts").beginArray();
  for (const UsageCount* u : accounts) {
    j.beginObject();
    j.field("xcx", u->xcx);
    j.field("owner_id", u->ownerId);
    j.field("username", nameOf(d, u->ownerId));
    writeCounts(j, *u);
    // 30 of 120 calls give 0.25. The test avoids 0/0, which would be NaN and has no form in JSON.
    j.field("share", all > 0 ? static_cast<double>(callsOf(*u)) / static_cast<double>(all) : 0.0);
    if (ask.series) writeSeries(j, d, *u);
    j.endObject();
  }
  j.endArray();
}

void writeUsers(json::Writer& j, const UsageRead& d) {
  std::vector<const UsageCount*> users;
  for (const auto& u : d.byOwner) users.push_back(&u);
  // Same order as the accounts: most calls first, ties in the order read.
  std::stable_sort(users.begin(), users.end(),
                   [](const UsageCount* a, const UsageCount* b) { return callsOf(*a) > callsOf(*b); });
  j.key("users").beginArray();
  for (const UsageCount* u : users) {
    j.beginObject();
    j.field("owner_id", u->ownerId);
    j.field("username", nameOf(d, u->ownerId));
    writeCounts(j, *u);
    j.endObject();
  }
  j.endArray();
}

// The rows the answer needs, read under one flush of the meter. Blocking:
// on a database worker. all: every owner, with the per-owner rows and each
// owner's name; else only the caller's own name.
Result<UsageRead> readUsageRows(Store& store, Meter& meter, UsageQuery q, const UsageAsk& ask, bool all,
                                const NodeUser& self, int64_t now) {
  // The meter writes its hours in the commit of its counts.
  meter.flush();
  UsageRead d;
  d.hours = usageHours(now, ask.hours);
  // Starts at the first hour the points will show, so the rows and the points cover the same
  // window. front() needs a non-empty list; the accepted ranges are all at least 24 hours.
  q.from = d.hours.front();
  q.to = now + 1;
  // Fills the target after a successful read and passes a failure on, so one failed group ends the
  // whole read instead of giving an answer with a gap.
  auto get = [&](UsageGroup g, std::vector<UsageCount>& out) -> Status {
    auto rows = store.readUsage(q, g);
    if (!rows) return rows.error();
    out = std::move(*rows);
    return {};
  };
  if (ask.csv || ask.series)
    if (auto st = get(UsageGroup::HourAccount, d.byHourAccount); !st) return st.error();
  // The CSV is made from the hour-and-account rows alone, so the grouped reads are skipped for it.
  if (!ask.csv) {
    for (auto [g, out] : {std::pair{UsageGroup::Hour, &d.byHour}, std::pair{UsageGroup::Account, &d.byAccount}})
      if (auto st = get(g, *out); !st) return st.error();
    if (all)
      if (auto st = get(UsageGroup::Owner, d.byOwner); !st) return st.error();
  }
  if (all) {
    auto users = store.listUsers();
    if (!users) return users.error();
    // The names can be moved out because this list is local and not used again.
    for (auto& u : *users) d.usernames.emplace(u.id, std::move(u.username));
  } else {
    d.usernames.emplace(self.id, self.username);
  }
  return d;
}

net::awaitable<void> writeUsageCSV(net::ResponseWriter& w, const UsageRead& d, int hours, bool all) {
  std::string body = usageCSV(d.byHourAccount, [&](int64_t owner) { return nameOf(d, owner); });
  // The headers must be set before writeHeader sends them.
  w.header().set("Content-Type", "text/csv; charset=UTF-8");
  // Gives names such as vorn-usage-24h.csv, or vorn-usage-168h-all.csv for every owner.
  w.header().set("Content-Disposition",
                 fmt::format("attachment; filename=\"vorn-usage-{}h{}.csv\"", hours, all ? "-all" : ""));
  w.writeHeader(200);
  co_await w.write(body);
}

// The JSON answer after its head: the totals, the points, the accounts and,
// for every owner, the users.
void writeUsageBody(json::Writer& j, const UsageRead& d, const UsageAsk& ask, bool all) {
  // Added up from the hourly rows and not from the accounts, since writeAccounts drops the rows
  // without an xcx and the totals must keep them.
  UsageCount totals;
  for (const auto& u : d.byHour) {
    totals.ok += u.ok;
    totals.failed += u.failed;
    totals.exhausted += u.exhausted;
    totals.switched += u.switched;
  }
  j.key("totals").beginObject();
  writeCounts(j, totals);
  j.endObject();
  writePoints(j, d);
  writeAccounts(j, d, ask);
  if (all) writeUsers(j, d);
}

}  // namespace

// The page session, or else the API token the metered calls carry, so a
// script can fetch its own history.
net::awaitable<bool> NodeAPI::signedInOrToken(net::Request& r, net::ResponseWriter& w) {
  auto u = co_await d_.auth.currentUser(r);
  // Unlike in health, a failed lookup ends the request with a 500 and is not read as signed out;
  // the token is not tried either.
  if (!u) {
    co_await writeDetail(w, 500, "会话校验失败: " + u.error().text());
    co_return false;
  }
  // A page session wins: when there is one, a token on the same request is not looked at.
  if (*u) {
    withUser(r, std::move(**u));
    co_return true;
  }
  if (std::string token = extractAPIToken(r); !token.empty()) {
    auto t = co_await net::offload(d_.db, [&] { return d_.store.getUserByToken(token); });
    if (t) {
      withUser(r, std::move(*t));
      co_return true;
    }
    // An unknown token falls through to the same 401 as no token at all; any other store error is
    // reported as itself.
    if (!t.error().is(ErrKind::NotFound)) {
      co_await writeErrorReply(w, t.error());
      co_return false;
    }
  }
  co_await writeDetail(w, 401, "请先登录节点账号");
  co_return false;
}

net::awaitable<void> NodeAPI::usage(net::Request& r, net::ResponseWriter& w) {
  // Must come before callerOf: the route has no session guard, and this call puts the user on the
  // request. On false the refusal has already been written, so nothing more may be sent.
  bool allowed = co_await signedInOrToken(r, w);
  if (!allowed) co_return;
  auto caller = co_await callerOf(r, w, Access::Read, kUsageAllRefused);
  if (!caller) co_return;
  const Scope& sc = caller->scope;
  auto ask = parseUsageAsk(r);
  if (!ask) co_return co_await writeDetail(w, 400, ask.error().text());

  // Read once, so the window of the rows and to_unix in the answer rest on the same moment.
  int64_t now = d_.meter.clock().unix();
  UsageQuery q;
  q.ownerId = sc.owner;
  q.xcx = ask->xcx;
  // Owner 0 is the filter for every owner. The flag then decides whether the per-owner rows are
  // read, the users are written and the file name gets "-all".
  bool all = sc.owner <= 0;
  // The lambda refers to locals of this coroutine, which stay alive while it waits for the worker.
  auto read = co_await net::offload(
      d_.db, [&] { return readUsageRows(d_.store, d_.meter, q, *ask, all, caller->user, now); });
  if (!read) co_return co_await writeErrorReply(w, read.error());
  // The CSV branch sends the complete response itself, so it must return before the JSON is
  // started.
  if (ask->csv) co_return co_await writeUsageCSV(w, *read, ask->hours, all);

  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.field("node_id", d_.cfg.nodeID);
  j.field("scope", sc.word);
  j.field("hours", static_cast<int64_t>(ask->hours));
  // Echoed just when the answer was filtered to one xcx, so a missing key means all accounts of
  // the scope.
  if (ask->xcx) j.field("xcx", *ask->xcx);
  j.field("retention_hours",
          static_cast<int64_t>(std::chrono::duration_cast<std::chrono::hours>(d_.store.usageRetention()).count()));
  j.field("from_unix", read->hours.front());
  j.field("to_unix", now);
  writeUsageBody(j, *read, *ask, all);
  j.endObject();
  co_await writeJSON(w, 200, j);
}

}  // namespace vorn
