/*
 * Turns the command line into a Config, and holds the helpers for subcommands, host:port texts and
 * the built-in node id. loadConfig binds flags to local variables, parses, then checks the values
 * and copies them over, returning an error at the first bad one. Without a given node id,
 * builtinNodeID joins the address primaryIPv4 picks from listInterfaces with the host name. The
 * functions ending in From work only on their arguments, so they can be run without the machine's
 * real network.
 */
#include "base/config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"

namespace vorn {

namespace {

// Must be lower case, as cliCommand lowers the word before comparing. printUsage lists the same
// commands by hand, so a new one goes in both places.
const char* const kCommands[] = {"listusers", "adduser", "passwd", "role", "deluser", "backup", "demo-usage"};

void printUsage(std::ostream& out, const FlagSet& fs) {
  out << "vorn-node-v2 — 星港分布式节点（SQLite + 节点用户体系）\n\n";
  out << fmt::format("服务模式: vorn-node-v2 [启动参数]（center-base 默认 {}，port 默认 {}）\n", kDefaultCenterBase,
                     kDefaultPort);
  out << "用户管理: vorn-node-v2 <子命令> [-db 库路径] …（见下）\n\n";
  out << "子命令:\n";
  out << "  listusers                        列出所有节点用户\n";
  out << "  adduser <用户名> <口令> [-role admin|user]   创建节点用户（首个用户默认管理员）\n";
  out << "  passwd  <用户名> <新口令>        修改口令\n";
  out << "  role    <用户名> admin|user      修改角色\n";
  out << "  deluser <用户名>                 删除用户（连同其账号与会话）\n";
  out << "  backup  <备份文件>               在线备份数据库（节点运行中也可执行）\n";
  out << "  demo-usage                       写入近一周的演示用量（仅供演示，已有记录时不写）\n\n";
  out << "启动参数:\n";
  fs.printDefaults();
  out << "\n" << fmt::format("其余配置内置（数据目录 {}、ranklist 上限 {} 次/{}/账号）\n", kDataDir,
                             kDefaultRanklistLimit, "1 小时");
}

}  // namespace

// Looks at the first argument only: "AddUser" gives "adduser", while "-port" gives an empty
// string, meaning no subcommand.
std::string cliCommand(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::string w = text::lower(text::trim(args[0]));
  for (const char* c : kCommands)
    if (w == c) return w;
  return {};
}

std::string defaultDBPath() { return std::string(kDefaultDBPath); }

// Takes numeric addresses only, with no name lookup, so "localhost:9464" is refused. "[::1]:9464"
// gives "::1" and 9464.
Result<std::pair<std::string, int>> splitHostPort(std::string_view addr) {
  auto bad = [&] { return Error(fmt::format("-metrics-addr 需写成 IP:端口（如 127.0.0.1:9464），收到 {}", addr)); };
  // The last colon, since an IPv6 address has colons of its own.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string host(addr.substr(0, colon));
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Sixteen bytes hold either address family; the bytes are not used, only whether inet_pton
  // accepts the text.
  unsigned char buf[16];
  bool v4 = inet_pton(AF_INET, host.c_str(), buf) == 1;
  bool v6 = !v4 && host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), buf) == 1;
  if (!v4 && !v6) return bad();
  // "::1:9464" would split into "::1" and 9464 but is also a complete address, so IPv6 needs
  // brackets.
  if (v6 && addr.front() != '[') return bad();
  int port = 0;
  // At most five digits, so the sum below stays within 99999 and cannot overflow before the range
  // check.
  if (port_text.empty() || port_text.size() > 5) return bad();
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') return bad();
    port = port * 10 + (ch - '0');
  }
  if (port < 1 || port > 65535) return bad();
  return std::pair{host, port};
}

// Long on purpose: the option table reads best as one list, in the order the
// usage text prints it.
Result<Config> loadConfig(const std::vector<std::string>& args, std::ostream& err) {
  // The flags write into these locals through pointers; nothing reaches Config until the checks
  // below.
  FlagSet fs("vorn-node-v2", err);
  std::string center, db, cookie_name, cookie_path, owner, nodeId, service_key, admin_password, metrics_addr;
  std::vector<std::string> trusted;
  int64_t port = 0, limit = 0, loops = 0;
  bool log_requests = true;
  std::chrono::nanoseconds ttl{}, usage_keep{};
  fs.stringFlag("center-base", &center, std::string(kDefaultCenterBase),
                 fmt::format("总服务器地址（默认 {}）", kDefaultCenterBase));
  fs.intFlag("port", &port, kDefaultPort, fmt::format("节点监听端口（默认 {}）", kDefaultPort));
  fs.stringFlag("db", &db, defaultDBPath(), fmt::format("SQLite 库文件路径（默认 {}）", defaultDBPath()));
  fs.stringFlag("cookie-name", &cookie_name, std::string(kDefaultCookieName), "会话 Cookie 名");
  fs.stringFlag("cookie-path", &cookie_path, "/", "会话 Cookie 路径（反代在子路径时填 /vorn）");
  fs.durationFlag("session-ttl", &ttl, kDefaultSessionTTL, "页面会话有效期（如 720h）");
  fs.intFlag("ranklist-limit", &limit, kDefaultRanklistLimit, "每个账号每个窗口的榜单调用上限");
  fs.stringFlag("single-login-owner", &owner, "",
                 "免登录入口产生的账号归属（用户名或 ID，空则取最小 id 的管理员）");
  fs.boolFlag("log-requests", &log_requests, true, "是否打印访问日志");
  fs.stringFlag("node-id", &nodeId, "", "节点标识（默认取本机 IP + 主机名）");
  fs.stringFlag("service-key", &service_key, "", "向总服务器回传登录数据所用的密钥（空则不回传）");
  fs.stringFlag("admin-password", &admin_password, "",
                 "首次启动时创建的管理员 admin 的初始口令（空则不创建）");
  fs.stringFlag("metrics-addr", &metrics_addr, "",
                 "Prometheus 指标监听地址，如 127.0.0.1:9464（空则不开启；勿对公网开放）");
  fs.durationFlag("usage-retention", &usage_keep, kDefaultUsageRetention,
                 "每小时调用用量的保留时长（如 720h；0 不记录也不保留）");
  fs.listFlag("trusted-proxy", &trusted,
               "可信反向代理的地址段 (CIDR，可重复；本机回环总是可信)，只有它们转发的 X-Forwarded-For 才被采信");
  fs.intFlag("loops", &loops, 0, "事件循环（线程）数；0 按进程可用的 CPU 数（亲和掩码与 cgroup 配额）");
  fs.setUsage([&] { printUsage(err, fs); });

  if (auto st = fs.parse(args); !st) return st.error();

  Config c;
  c.centerBase = std::string(text::trim(center));
  if (c.centerBase.empty()) {
    fs.usage();
    return Error(fmt::format("-center-base 不能为空（默认 {}）", kDefaultCenterBase));
  }
  while (!c.centerBase.empty() && c.centerBase.back() == '/') c.centerBase.pop_back();
  // Checked while still 64 bits wide: narrowing first could turn an out-of-range number into a
  // valid port.
  if (port < 1 || port > 65535) {
    fs.usage();
    return Error(fmt::format("-port 需在 1-65535 之间（默认 {}）", kDefaultPort));
  }
  c.port = static_cast<int>(port);
  // Copied as given, like the admin password below: blanks may be part of a secret.
  c.serviceKey = service_key;
  c.dbPath = std::string(text::trim(db));
  c.nodeID = std::string(text::trim(nodeId));
  // The interfaces are scanned only when no id was given.
  if (c.nodeID.empty()) c.nodeID = builtinNodeID();
  c.logRequests = log_requests;
  c.ranklistHourlyLimit = limit;
  c.cookieName = std::string(text::trim(cookie_name));
  if (c.cookieName.empty()) c.cookieName = std::string(kDefaultCookieName);
  c.cookiePath = std::string(text::trim(cookie_path));
  if (c.cookiePath.empty()) c.cookiePath = "/";
  // "vorn" becomes "/vorn". front() is valid here because an empty path was replaced just above.
  if (c.cookiePath.front() != '/') c.cookiePath.insert(c.cookiePath.begin(), '/');
  c.sessionTTL = ttl;
  // Zero is a valid setting, which turns the usage records off; only a negative time is an error.
  if (usage_keep.count() < 0) {
    fs.usage();
    return Error("-usage-retention 不能为负（默认 720h，0 不保留）");
  }
  c.usageRetention = usage_keep;
  if (loops < 0 || loops > kMaxLoops) {
    fs.usage();
    return Error(fmt::format("-loops 需在 0-{} 之间（0 按可用 CPU 自动）", kMaxLoops));
  }
  c.loops = static_cast<int>(loops);
  c.singleLoginOwner = std::string(text::trim(owner));
  c.adminPassword = admin_password;
  // One bad network refuses the whole configuration, so the node does not start with part of its
  // proxy list.
  for (const auto& t : trusted) {
    auto n = parseIPNet(text::trim(t));
    if (!n) {
      fs.usage();
      return n.error();
    }
    c.trustedProxies.push_back(*n);
  }
  c.metricsAddr = std::string(text::trim(metrics_addr));
  // Left empty, the metrics host and port keep Config's defaults.
  if (!c.metricsAddr.empty()) {
    auto hp = splitHostPort(c.metricsAddr);
    if (!hp) {
      fs.usage();
      return hp.error();
    }
    c.metricsHost = hp->first;
    c.metricsPort = hp->second;
  }
  return c;
}

// Matches prefixes of the lowered name: "docker0" and "br-1a2b" are virtual, "bridge0" is not,
// because the prefix is "br-" with its dash.
bool isVirtualIface(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"docker", "br-", "veth", "virbr", "vmnet",
                                                   "cni", "flannel", "tun", "tap", "tailscale"};
  std::string n = text::lower(name);
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](auto p) { return text::hasPrefix(n, p); });
}

// The first usable IPv4 in list order wins, so the result depends on the order of the interfaces.
// Interfaces that are down, loopback or virtual are passed over, as are addresses without a mask.
// Empty when nothing fits.
std::string primaryIPv4From(const std::vector<IfaceInfo>& ifaces) {
  // Prefix of an IPv4-mapped IPv6 address (::ffff:a.b.c.d): ten zero bytes and two 0xFF. The last
  // four bytes are the IPv4 address.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback || isVirtualIface(i.name)) continue;
    for (const auto& a : i.addrs) {
      if (!a.hasMask) continue;
      const unsigned char* v4 = nullptr;
      if (a.ip.size() == 4) {
        v4 = a.ip.data();
      } else if (a.ip.size() == 16 && std::equal(kMapped, kMapped + 12, a.ip.begin())) {
        v4 = a.ip.data() + 12;
      }
      if (!v4 || v4[0] == 127) continue;
      return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    }
  }
  return {};
}

// getifaddrs gives one entry per address, so entries with the same name are merged here, in the
// order first seen. On failure the list is empty, and the node id falls back to the host name.
std::vector<IfaceInfo> listInterfaces() {
  std::vector<IfaceInfo> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const IfaceInfo& i) { return i.name == p->ifa_name; });
    if (it == out.end()) {
      IfaceInfo info;
      info.name = p->ifa_name;
      info.up = (p->ifa_flags & IFF_UP) != 0;
      info.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(info));
      // push_back may move the elements, so the old iterator can no longer be used.
      it = out.end() - 1;
    }
    // The interface itself stays in the list even without an address.
    if (!p->ifa_addr) continue;
    IfaceInfo::Addr a;
    a.hasMask = p->ifa_netmask != nullptr;
    if (p->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
      auto* b = reinterpret_cast<unsigned char*>(&sin->sin_addr);
      // sin_addr is in network byte order, so its bytes already stand in the order they are
      // printed.
      a.ip.assign(b, b + 4);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
      auto* b = reinterpret_cast<unsigned char*>(&sin6->sin6_addr);
      a.ip.assign(b, b + 16);
    } else {
      // Other families, such as link-layer entries, carry no IP address.
      continue;
    }
    it->addrs.push_back(std::move(a));
  }
  // Names and address bytes were copied, so nothing in out points into the freed list.
  freeifaddrs(list);
  return out;
}

std::string primaryIPv4() { return primaryIPv4From(listInterfaces()); }

std::string builtinNodeIDFrom(const std::string& ip, const std::string& host) {
  std::string id = "node";
  if (ip.empty() && host.empty()) return "node-1";
  if (!ip.empty()) id += "-" + ip;
  if (!host.empty()) id += "-" + host;
  return id;
}

std::string builtinNodeID() {
  char buf[256] = {0};
  std::string host;
  // gethostname may cut a long name without ending it. The buffer starts as zeros and its last
  // byte is not offered, so the text always ends.
  if (gethostname(buf, sizeof buf - 1) == 0) host = std::string(text::trim(buf));
  return builtinNodeIDFrom(primaryIPv4(), host);
}

}  // namespace vorn
