// The node's settings, read once from the command line, and node identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip_net.h"

namespace vorn {

inline constexpr std::string_view kDefaultCenterBase = VORN_DEFAULT_CENTER_BASE;
inline constexpr std::string_view kPowerBase = VORN_POWER_BASE;
inline constexpr int64_t kDefaultPort = 15557;
inline constexpr std::string_view kDataDir = "./data";
// The database file when -db is not given (or blank).
inline constexpr std::string_view kDefaultDBPath = "data/vorn.db";
inline constexpr std::string_view kVersion = "v2.0.0";
inline constexpr std::string_view kDefaultCookieName = "vorn_sid";
inline constexpr int64_t kDefaultRanklistLimit = 100;
inline constexpr std::chrono::hours kDefaultSessionTTL{720};
inline constexpr std::chrono::hours kDefaultUsageRetention{720};
inline constexpr int64_t kMaxLoops = 1024;

struct Config {
  std::string centerBase;
  int port = static_cast<int>(kDefaultPort);
  std::string serviceKey;
  std::string dbPath;
  std::string nodeID;
  std::string version{kVersion};
  bool logRequests = true;
  int64_t ranklistHourlyLimit = kDefaultRanklistLimit;
  std::string cookieName{kDefaultCookieName};
  std::string cookiePath = "/";
  std::chrono::nanoseconds sessionTTL = kDefaultSessionTTL;
  std::string singleLoginOwner;
  std::string adminPassword;
  // How long the hourly usage history is kept; 0 keeps none.
  std::chrono::nanoseconds usageRetention = kDefaultUsageRetention;
  // Prometheus listener, off when empty; host is an IP literal.
  std::string metricsAddr;
  std::string metricsHost;
  int metricsPort = 0;
  // Peers besides loopback whose X-Forwarded-For names the client.
  std::vector<IPNet> trustedProxies;
  // Event loops; 0: as many as the CPUs the process may use.
  int loops = 0;
};

// The user-administration word (lower-cased) when args[0] is one, else "".
std::string cliCommand(const std::vector<std::string>& args);

// Parses the server options; usage and parse errors go to err.
Result<Config> loadConfig(const std::vector<std::string>& args, std::ostream& err);

std::string defaultDBPath();

// "127.0.0.1:9464" or "[::1]:9464" into an IP literal and a port.
Result<std::pair<std::string, int>> splitHostPort(std::string_view addr);

// One network interface as the identity rules see it.
struct IfaceInfo {
  std::string name;
  bool up = false;
  bool loopback = false;
  struct Addr {
    std::vector<unsigned char> ip;  // 4 or 16 bytes
    bool hasMask = true;
  };
  std::vector<Addr> addrs;
};

bool isVirtualIface(std::string_view name);
std::string primaryIPv4From(const std::vector<IfaceInfo>& ifaces);
std::string builtinNodeIDFrom(const std::string& ip, const std::string& host);
// The machine's interfaces in system order; empty when they cannot be listed.
std::vector<IfaceInfo> listInterfaces();
std::string primaryIPv4();
std::string builtinNodeID();

}  // namespace vorn
