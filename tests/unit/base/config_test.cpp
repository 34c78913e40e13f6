/*
 * Checks how command-line arguments become a configuration, and how a node picks its own name and
 * address. The load helper runs the parser and catches what it prints, so a test can compare both
 * the returned error and the text shown to the operator. Parsing errors come first, range checks
 * follow on the parsed values, and clean-up of blanks, slashes and defaults is checked on accepted
 * input. The address rules are tested with made-up interface lists and do not depend on the
 * machine.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/config.h"

using namespace vorn;

namespace {

// Keeps the result next to the text printed while parsing, because some failures print a message
// line and others just the usage.
struct Loaded {
  Result<Config> cfg;
  std::string err;
};

// Printed text goes into a local stream instead of the terminal and is read after loadConfig has
// returned.
Loaded load(std::vector<std::string> args) {
  std::ostringstream err;
  auto r = loadConfig(args, err);
  return {std::move(r), err.str()};
}

// Tests compare just this opening of the usage, so the list of flags can grow without touching
// them.
const std::string kUsageHead = "vorn-node-v2 — 星港分布式节点（SQLite + 节点用户体系）\n\n";

TEST(Config, ParseErrorsPrintLineThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases separate text that is not a number from a number too large for the type, and "30d"
  // fails because durations have no day unit. Boolean flags have their own wording, and three
  // dashes or a missing name are syntax errors.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-session-ttl=3x"}, "invalid value \"3x\" for flag -session-ttl: parse error"},
      {{"-usage-retention=30d"}, "invalid value \"30d\" for flag -usage-retention: parse error"},
      {{"-log-requests=maybe"}, "invalid boolean value \"maybe\" for -log-requests: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto l = load(c.args);
    ASSERT_FALSE(l.cfg.ok()) << c.error;
    EXPECT_EQ(l.cfg.error().text(), c.error);
    // The compared length is the error, one newline and the usage head, which proves that nothing
    // is printed before or between them.
    EXPECT_EQ(l.err.substr(0, c.error.size() + 1 + kUsageHead.size()), c.error + "\n" + kUsageHead);
  }
}

TEST(Config, HelpPrintsOnlyUsage) {
  for (const char* h : {"-h", "--help"}) {
    auto l = load({h});
    ASSERT_FALSE(l.cfg.ok());
    EXPECT_EQ(l.cfg.error().text(), "flag: help requested");
    // The output starts directly with the usage, so asking for help does not print an error line.
    EXPECT_EQ(l.err.substr(0, kUsageHead.size()), kUsageHead);
  }
}

TEST(Config, UsageLayout) {
  auto l = load({"-h"});
  const std::string& u = l.err;
  EXPECT_NE(u.find("服务模式: vorn-node-v2 [启动参数]（center-base 默认 " + std::string(kDefaultCenterBase) +
                   "，port 默认 15557）\n用户管理: vorn-node-v2 <子命令> [-db 库路径] …（见下）\n\n子命令:\n"),
            std::string::npos);
  EXPECT_NE(u.find("  demo-usage                       写入近一周的演示用量（仅供演示，已有记录时不写）\n\n启动参数:\n"
                   "  -admin-password string\n"),
            std::string::npos);
  // String defaults are quoted and others are bare. A zero or empty default is left out, as the
  // entries for -loops and -single-login-owner show.
  EXPECT_NE(u.find("  -cookie-name string\n    \t会话 Cookie 名 (default \"vorn_sid\")\n"), std::string::npos);
  EXPECT_NE(u.find("  -log-requests\n    \t是否打印访问日志 (default true)\n"), std::string::npos);
  EXPECT_NE(u.find("  -loops int\n    \t事件循环（线程）数；0 按进程可用的 CPU 数（亲和掩码与 cgroup 配额）\n"), std::string::npos);
  EXPECT_NE(u.find("  -port int\n    \t节点监听端口（默认 15557） (default 15557)\n"), std::string::npos);
  EXPECT_NE(u.find("  -session-ttl duration\n    \t页面会话有效期（如 720h） (default 720h0m0s)\n"), std::string::npos);
  EXPECT_NE(u.find("  -usage-retention duration\n    \t每小时调用用量的保留时长（如 720h；0 不记录也不保留） (default 720h0m0s)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -single-login-owner string\n    \t免登录入口产生的账号归属（用户名或 ID，空则取最小 id 的管理员）\n"),
            std::string::npos);
  // sorted, and the closing line after one empty line
  EXPECT_LT(u.find("-admin-password"), u.find("-center-base"));
  EXPECT_LT(u.find("-session-ttl"), u.find("-single-login-owner"));
  EXPECT_TRUE(u.ends_with("\n\n其余配置内置（数据目录 ./data、ranklist 上限 100 次/1 小时/账号）\n"));
}

TEST(Config, ChecksAfterParsing) {
  // Both values parse as integers, so it is the later range check that refuses them.
  for (const char* port : {"0", "70000"}) {
    auto l = load({"-port", port, "-node-id", "x"});
    ASSERT_FALSE(l.cfg.ok());
    EXPECT_EQ(l.cfg.error().text(), "-port 需在 1-65535 之间（默认 15557）");
    EXPECT_EQ(l.err.substr(0, kUsageHead.size()), kUsageHead);  // usage, no error line
  }
  EXPECT_TRUE(load({"-port", "65535", "-node-id", "x"}).cfg.ok());
  // One step outside each end of the range 0 to 1024.
  for (const char* n : {"-1", "1025"}) {
    auto l = load({"-loops", n, "-node-id", "x"});
    ASSERT_FALSE(l.cfg.ok()) << n;
    EXPECT_EQ(l.cfg.error().text(), "-loops 需在 0-1024 之间（0 按可用 CPU 自动）");
  }
  EXPECT_EQ(load({"-node-id", "x"}).cfg->loops, 0);
  EXPECT_EQ(load({"-loops=3", "-node-id", "x"}).cfg->loops, 3);
  // Two settings are wrong at once; the error for -center-base shows that it is checked before the
  // port. Three blanks count as empty.
  auto both = load({"-center-base", "   ", "-port", "0"});
  ASSERT_FALSE(both.cfg.ok());
  EXPECT_EQ(both.cfg.error().text(), "-center-base 不能为空（默认 " + std::string(kDefaultCenterBase) + "）");
}

TEST(Config, Normalisation) {
  // One call covers several forms: one or two dashes, a value after "=" or as the next argument,
  // and a hexadecimal number, where 0x10 is 16. Blanks and trailing slashes are removed from the
  // address, the cookie path gains a leading slash, and an empty cookie name returns to its
  // default.
  auto l = load({"--center-base= https://c.example/api// ", "-cookie-path", "vorn", "-cookie-name=", "-node-id",
                 " edge-7 ", "-session-ttl", "0", "-ranklist-limit", "0", "-log-requests=false", "-port=0x10"});
  ASSERT_TRUE(l.cfg.ok()) << l.cfg.error().text();
  const Config& c = *l.cfg;
  EXPECT_EQ(c.centerBase, "https://c.example/api");
  EXPECT_EQ(c.cookiePath, "/vorn");
  EXPECT_EQ(c.cookieName, "vorn_sid");
  EXPECT_EQ(c.nodeID, "edge-7");
  // Zero is kept as given. The sign-in manager later reads a zero lifetime as its 720-hour
  // default.
  EXPECT_EQ(c.sessionTTL.count(), 0);
  EXPECT_EQ(c.usageRetention, std::chrono::hours(720));
  // An explicit zero must survive and not be mistaken for a flag that was left out.
  EXPECT_EQ(c.ranklistHourlyLimit, 0);
  EXPECT_FALSE(c.logRequests);
  EXPECT_EQ(c.port, 16);

  auto blanks = load({"-cookie-path", "  ", "-node-id", "n"});
  EXPECT_EQ(blanks.cfg->cookiePath, "/");
  EXPECT_EQ(load({"-usage-retention", "0", "-node-id", "n"}).cfg->usageRetention.count(), 0);
  auto negative = load({"-usage-retention", "-1h", "-node-id", "n"});
  ASSERT_FALSE(negative.cfg.ok());
  EXPECT_EQ(negative.cfg.error().text(), "-usage-retention 不能为负（默认 720h，0 不保留）");
  // Parsing stops at the first word that is not a flag, so the port behind "serve" is not read and
  // the default stays. A lone "--" has the same effect.
  auto stop = load({"serve", "-port", "9000"});
  EXPECT_EQ(stop.cfg->port, 15557);
  auto dashdash = load({"--", "-port", "9000"});
  EXPECT_EQ(dashdash.cfg->port, 15557);
}

// Just the first argument is looked at, trimmed and lowercased. An empty answer means it is no
// user-management command, which covers flags, unknown words and no arguments.
TEST(Config, CliCommand) {
  EXPECT_EQ(cliCommand({" Role ", "x"}), "role");
  EXPECT_EQ(cliCommand({"ADDUSER"}), "adduser");
  EXPECT_EQ(cliCommand({"serve"}), "");
  EXPECT_EQ(cliCommand({}), "");
  EXPECT_EQ(cliCommand({"-port", "1"}), "");
}

TEST(NodeIdentity, PrimaryAddressRules) {
  using A = IfaceInfo::Addr;
  A v4_10{{10, 0, 0, 5}, true};
  // An IPv4 address in 16-byte IPv6 form; the last four bytes hold it, and it must be treated like
  // a plain one.
  A mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20}, true};
  A v6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true};
  A loop{{127, 0, 0, 2}, true};
  A nomask{{10, 9, 9, 9}, false};
  // After the name come the flags for being up and for loopback. The first three interfaces are
  // passed over as loopback, virtual and down. On eth0 the IPv6, loopback and maskless addresses
  // are skipped, and the mapped one wins because it stands before 10.0.0.5.
  std::vector<IfaceInfo> ifs = {
      {"lo", true, true, {{{127, 0, 0, 1}, true}}},
      {"docker0", true, false, {{{172, 17, 0, 1}, true}}},
      {"eth1", false, false, {{{10, 1, 1, 1}, true}}},  // down
      {"eth0", true, false, {v6, loop, nomask, mapped, v4_10}},
  };
  EXPECT_EQ(primaryIPv4From(ifs), "192.168.1.20");
  // Usable addresses on virtual interfaces do not count, so the answer is empty and not a
  // second-best choice.
  std::vector<IfaceInfo> virt = {{"docker0", true, false, {v4_10}}, {"veth12ab", true, false, {v4_10}}};
  EXPECT_EQ(primaryIPv4From(virt), "");
  // The name joins whichever of address and host name are present, and falls back to "node-1" when
  // both are missing.
  EXPECT_EQ(builtinNodeIDFrom("", "web01"), "node-web01");
  EXPECT_EQ(builtinNodeIDFrom("", ""), "node-1");
  EXPECT_EQ(builtinNodeIDFrom("192.168.1.20", "web01"), "node-192.168.1.20-web01");
  // Names are matched by their beginning and without regard to case, as "TAP0" and "Tailscale0"
  // show.
  for (const char* n : {"tunl0", "TAP0", "br-1", "Tailscale0", "cni0", "flannel.1", "vmnet8", "virbr0"})
    EXPECT_TRUE(isVirtualIface(n)) << n;
  for (const char* n : {"eth0", "wlan0", "ens3"}) EXPECT_FALSE(isVirtualIface(n)) << n;
  EXPECT_EQ(defaultDBPath(), "data/vorn.db");
}

}  // namespace

// The host must be a literal IP address, with IPv6 in brackets so that its colons cannot be
// confused with the one before the port. The port must be a plain number from 1 to 65535. A bare
// port, an empty host and a host name are refused.
TEST(Config, metricsAddr) {
  struct Case {
    std::string in;
    std::string host;  // empty: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464}, {"[::1]:9464", "::1", 9464}, {"0.0.0.0:1", "0.0.0.0", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535}, {"9464", "", 0},  {":9464", "", 0},
      {"localhost:9464", "", 0},             {"::1:9464", "", 0},  {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},            {"127.0.0.1:9x", "", 0}, {"127.0.0.1:", "", 0},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.host.empty()) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
  // Without the flag the address stays empty, though splitHostPort itself would refuse an empty
  // host, so emptiness has to be tested before splitting.
  auto off = load({});
  ASSERT_TRUE(off.cfg.ok());
  EXPECT_EQ(off.cfg->metricsAddr, "");
}
