/*
 * Runs the user-administration commands. runCLI parses the flags, opens the store, passes the
 * positional arguments to one command function, closes the store and returns that function's exit
 * code; backup branches off before the store is opened. Commands that name a user resolve it
 * through cliFindUser, which prints the reason itself when it finds none. Password and role
 * changes are stored first and then end the user's sessions. ensureDefaultAdmin stands apart from
 * the command line and needs only a UserRepo.
 */
#include "app/internal/cli.h"

#include <ctime>
#include <fmt/format.h>
#include <iostream>

#include "auth/auth.h"
#include "base/timefmt.h"
#include "base/flags.h"
#include "base/text.h"
#include "base/config.h"
#include "base/mask.h"
#include "store/backup.h"

namespace vorn {

namespace {

constexpr int kOK = 0, kFailed = 1, kUsage = 2;

std::vector<std::string> splitTabs(std::string_view line) {
  std::vector<std::string> cells;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    // For the last cell tab is npos, and substr cuts the oversized count at the end of the line. A
    // line without tabs gives one cell, and a trailing tab gives an empty last cell.
    cells.emplace_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return cells;
}

// A failed count reads as 0. That is acceptable because callers only print the number and decide
// nothing by it.
int64_t accountCount(Store& st, int64_t owner) {
  auto n = st.countAccounts(owner);
  return n ? *n : 0;
}

// A changed password or role takes effect on the next sign-in: every page
// session of the user ends.
void endSessions(Store& st, const NodeUser& u, CliIO io) {
  auto n = st.deleteUserSessions(u.id, "");
  // A failure here is only printed: the password or role is already stored, so the caller still
  // reports success.
  if (!n) {
    io.err << "注销会话失败: " << n.error().text() << "\n";
    return;
  }
  io.out << fmt::format("已注销 {} 的 {} 个页面会话（需重新登录）\n", u.username, *n);
}

}  // namespace

// Works in two passes, since a column's width is known only after all lines are read. With "a\tbb"
// and "ccc\td" the first column is 3 wide, so "a" gets 3 + 2 - 1 = 4 spaces and "ccc" gets 2.
std::string alignColumns(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> width;
  for (const auto& l : lines) {
    rows.push_back(splitTabs(l));
    const auto& cells = rows.back();
    // The last cell of a line is not measured, so a long one does not widen that column for other
    // lines.
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], text::runeCount(cells[i]));
    }
  }
  std::string out;
  for (const auto& cells : rows) {
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // The same condition as in the measuring pass, so width[i] exists and is at least this
      // cell's length; the unsigned subtraction cannot wrap.
      if (i + 1 < cells.size()) out.append(width[i] + 2 - text::runeCount(cells[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string cliTimeText(int64_t unix_seconds) {
  if (unix_seconds <= 0) return "-";
  return localTimeText(unix_seconds, "%Y-%m-%d %H:%M:%S");
}

std::string_view cliEnabledText(bool enabled) { return enabled ? "已启用" : "已停用"; }

std::optional<NodeUser> cliFindUser(Store& st, std::string_view name, CliIO io) {
  auto u = st.getUserByName(name);
  if (u) return std::move(*u);
  // Only the bare not-found sentinel means "no such user".
  if (u.error().is(ErrKind::NotFound) && u.error().text() == kNotFoundText) {
    io.err << "用户不存在: " << name << "\n";
  } else {
    io.err << "查询用户失败: " << u.error().text() << "\n";
  }
  return std::nullopt;
}

// Says nothing about whether id itself is an administrator; cliRole and cliDelUser check that
// before they ask.
Result<bool> cliIsLastAdmin(Store& st, int64_t id) {
  auto users = st.listUsers();
  if (!users) return users.error();
  for (const auto& u : *users)
    if (u.role == "admin" && u.id != id) return false;
  return true;
}

int cliListUsers(Store& st, CliIO io) {
  auto users = st.listUsers();
  if (!users) {
    io.err << "查询用户失败: " << users.error().text() << "\n";
    return kFailed;
  }
  if (users->empty()) {
    io.out << "当前没有任何节点用户。用 `vorn-node-v2 adduser <用户名> <口令>` 创建第一个（默认管理员）\n";
    return kOK;
  }
  // The heading is aligned together with the rows, so its eight cells must stay in step with the
  // eight fields formatted below.
  std::vector<std::string> lines{"ID\t用户名\t角色\t状态\t账号数\t接口凭证\t创建时间\t最后登录"};
  for (const auto& u : *users) {
    lines.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", u.id, u.username, u.role,
                                cliEnabledText(u.enabled), accountCount(st, u.id), cliMask(u.apiToken),
                                cliTimeText(u.createdAt), cliTimeText(u.lastLoginAt)));
  }
  io.out << alignColumns(lines);
  return kOK;
}

int cliAddUser(Store& st, const std::vector<std::string>& pos, std::string_view role_in, CliIO io) {
  if (pos.size() < 2) {
    io.err << "用法: vorn-node-v2 adduser <用户名> <口令> [-role admin|user]\n";
    return kUsage;
  }
  std::string role(role_in);
  if (text::trim(role).empty()) {
    // Only a blank role on an empty store becomes "admin". A role given explicitly is kept even
    // for the first user, and if the count fails the blank role goes to createUser as it is.
    if (auto n = st.countUsers(); n && *n == 0) {
      io.out << "库中还没有任何用户，本次创建的用户将作为管理员\n";
      role = "admin";
    }
  }
  auto u = st.createUser(pos[0], pos[1], role);
  if (!u) {
    io.err << "创建用户失败: " << u.error().text() << "\n";
    return kFailed;
  }
  io.out << fmt::format("已创建节点用户 id={} 用户名={} 角色={}\n", u->id, u->username, u->role);
  io.out << fmt::format("接口凭证已生成（{}…，登录后在 /batch_login 的凭证卡片可查看 / 复制 / 重置）\n",
                        cliMask(u->apiToken));
  return kOK;
}

int cliPasswd(Store& st, const std::vector<std::string>& pos, CliIO io) {
  if (pos.size() < 2) {
    io.err << "用法: vorn-node-v2 passwd <用户名> <新口令>\n";
    return kUsage;
  }
  auto u = cliFindUser(st, pos[0], io);
  if (!u) return kFailed;
  if (auto r = st.setUserPassword(u->id, pos[1]); !r) {
    io.err << "修改口令失败: " << r.error().text() << "\n";
    return kFailed;
  }
  io.out << fmt::format("已更新 {} 的口令（口令需 8-72 字节且同时含字母与数字）\n", u->username);
  endSessions(st, *u, io);
  return kOK;
}

int cliRole(Store& st, const std::vector<std::string>& pos, CliIO io) {
  if (pos.size() < 2) {
    io.err << "用法: vorn-node-v2 role <用户名> admin|user\n";
    return kUsage;
  }
  auto u = cliFindUser(st, pos[0], io);
  if (!u) return kFailed;
  // Checked after the user lookup, so an unknown user with a bad role exits with 1, not 2.
  auto role = normalizeRole(pos[1]);
  if (!role) {
    io.err << "角色不合法: " << role.error().text() << "\n";
    return kUsage;
  }
  // Only taking the role away from an administrator needs the check; setting "admin" again goes
  // straight on.
  if (u->role == "admin" && *role != "admin") {
    if (auto last = cliIsLastAdmin(st, u->id); last && *last) {
      io.err << "这是唯一的管理员，降级后将无人能管理节点；请先创建另一个管理员\n";
      return kFailed;
    }
  }
  if (auto r = st.setUserRole(u->id, *role); !r) {
    io.err << "修改角色失败: " << r.error().text() << "\n";
    return kFailed;
  }
  io.out << fmt::format("已把 {} 的角色改为 {}\n", u->username, *role);
  endSessions(st, *u, io);
  return kOK;
}

int cliDelUser(Store& st, const std::vector<std::string>& pos, CliIO io) {
  if (pos.empty()) {
    io.err << "用法: vorn-node-v2 deluser <用户名>\n";
    return kUsage;
  }
  auto u = cliFindUser(st, pos[0], io);
  if (!u) return kFailed;
  if (u->role == "admin") {
    if (auto last = cliIsLastAdmin(st, u->id); last && *last) {
      io.err << "这是唯一的管理员，删除后将无人能管理节点；请先创建另一个管理员\n";
      return kFailed;
    }
  }
  // Counted before the deletion, because the closing message reports how many accounts went with
  // the user.
  int64_t accounts = accountCount(st, u->id);
  // Ended first, whether or not the file's foreign keys would cascade.
  (void)st.deleteUserSessions(u->id, "");
  if (auto r = st.deleteUser(u->id); !r) {
    io.err << "删除用户失败: " << r.error().text() << "\n";
    return kFailed;
  }
  io.out << fmt::format("已删除节点用户 {}（连带删除其 {} 个营地账号与会话）\n", u->username, accounts);
  return kOK;
}

// Takes a path instead of an open Store, which lets runCLI call it before openStore.
int cliBackup(const std::string& db, const std::vector<std::string>& pos, CliIO io) {
  if (pos.empty()) {
    io.err << "用法: vorn-node-v2 backup <备份文件> [-db 库路径]\n";
    return kUsage;
  }
  auto r = backupDatabase(db, pos[0]);
  if (!r) {
    io.err << "备份数据库失败: " << r.error().text() << "\n";
    return kFailed;
  }
  io.out << fmt::format("已备份数据库 {} -> {}（{} 页，{} 字节，权限 0600）\n", r->source, r->target, r->pages,
                        r->bytes);
  return kOK;
}

int runCLI(std::string_view command, const std::vector<std::string>& args, CliIO io,
           const CredentialPolicy& creds) {
  std::string cmd(command);
  FlagSet fs("vorn-node-v2 " + cmd, io.out);
  std::string db, role;
  fs.stringFlag("db", &db, defaultDBPath(), "SQLite 库文件路径");
  fs.stringFlag("role", &role, "", "角色：admin 或 user（adduser 用，首个用户默认 admin）");
  fs.setUsage([&] {
    io.out << "用法: vorn-node-v2 " << cmd << " [-db 库路径] …\n\n";
    fs.printDefaults();
  });
  if (auto st = fs.parse(args); !st) return kUsage;
  // A separate copy, so parsing the tail below leaves these arguments alone.
  std::vector<std::string> pos = fs.args();
  // adduser's usage puts -role after the two positional arguments, and
  // backup's -db after the file.
  size_t named = cmd == "adduser" ? 2 : cmd == "backup" ? 1 : pos.size();
  // For "adduser bob pass1234 -role admin", if the first parse stops at bob, pos holds four words.
  // The last two are parsed again as flags into the same db and role variables, and pos shrinks to
  // the name and password. For commands other than adduser and backup, named equals pos.size(), so
  // this is skipped.
  if (pos.size() > named) {
    std::vector<std::string> tail(pos.begin() + static_cast<std::ptrdiff_t>(named), pos.end());
    if (auto st = fs.parse(tail); !st) return kUsage;
    pos.resize(named);
  }

  // backup reads the file as it is: it must not create or migrate one.
  if (cmd == "backup") return cliBackup(db, pos, io);

  StoreDeps deps;
  // Only the address is handed over, so creds must live as long as the store, which ends with this
  // function.
  deps.credentials = &creds;
  auto store = openStore(db, "cli", kDefaultRanklistLimit, std::chrono::hours(1), deps);
  if (!store) {
    io.err << fmt::format("打开数据库失败({}): {}\n", db, store.error().text());
    return kFailed;
  }
  Store& st = **store;
  // Without -db the command works on ./data/vorn.db, whichever folder that is.
  if (db == defaultDBPath()) io.out << fmt::format("数据库: {}（默认库；其他库用 -db 指定）\n", db);
  // Stays in place when no command below matches, so an unknown word exits with 2.
  int code = kUsage;
  if (cmd == "listusers") code = cliListUsers(st, io);
  else if (cmd == "adduser") code = cliAddUser(st, pos, role, io);
  else if (cmd == "passwd") code = cliPasswd(st, pos, io);
  else if (cmd == "role") code = cliRole(st, pos, io);
  else if (cmd == "deluser") code = cliDelUser(st, pos, io);
  else if (cmd == "demo-usage") code = cliDemoUsage(st, io);
  (void)st.close();
  return code;
}

int runCLI(std::string_view command, const std::vector<std::string>& args) {
  // Static, so the one policy object is built on first use and shared by later calls.
  static const BcryptCredentials creds;
  return runCLI(command, args, CliIO{std::cout, std::cerr}, creds);
}

Result<bool> ensureDefaultAdmin(UserRepo& users, std::string_view password) {
  auto n = users.countUsers();
  // The count comes before the password test, so a store that cannot be read is reported even when
  // no password is set.
  if (!n) return n.error().wrap("统计节点用户失败: ");
  // Existing users or an empty password are not errors: the result is false and nothing is
  // written.
  if (*n > 0 || password.empty()) return false;
  if (auto u = users.createUser("admin", password, "admin"); !u)
    return u.error().wrap(fmt::format("创建默认管理员 {} 失败: ", "admin"));
  return true;
}

}  // namespace vorn
