/*
 * Picks the listening socket for a server: one handed over through the environment, or one the
 * server binds itself. listenOrAdopt takes the descriptors from takeListenFds and accepts at most
 * one. The environment is consumed on the way, so a second call in the same process finds nothing
 * and binds. listeningProtocol stands apart from that path and asks the kernel what a descriptor
 * is.
 */
#include "net/server/socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "net/server/server.h"

namespace vorn::net {

namespace {

constexpr int kFirstListenFd = 3;

// A whole decimal number, nothing else.
bool parseNumber(const char* s, long& out) {
  // A variable that is not set arrives here as null, straight from getenv.
  if (s == nullptr || *s == '\0') return false;
  std::string_view v(s);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Parsing must reach the end of the text, so "3x" and "3 " fail. A minus sign is accepted, which
  // is why the caller tests count > 0 itself.
  return ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

std::vector<int> takeListenFds() {
  long pid = 0;
  long count = 0;
  // Both values must be parsed before the variables are removed below, since getenv returns
  // pointers into the environment. A pid that differs means the variables were meant for another
  // process, and the count is then not even read.
  bool mine = parseNumber(std::getenv("LISTEN_PID"), pid) && pid == static_cast<long>(::getpid()) &&
              parseNumber(std::getenv("LISTEN_FDS"), count) && count > 0;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  std::vector<int> fds;
  if (!mine) return fds;
  // Descriptors are consecutive: a count of 2 gives 3 and 4.
  for (int fd = kFirstListenFd; fd < kFirstListenFd + count; ++fd) {
    // One not open shows when it is adopted.
    if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    fds.push_back(fd);
  }
  return fds;
}

Result<bool> listenOrAdopt(Server& server) {
  std::vector<int> fds = takeListenFds();
  if (fds.empty()) {
    if (auto st = server.listen(); !st) return st.error();
    return false;
  }
  if (fds.size() > 1) {
    // Nothing else holds these descriptors yet, so they are closed here before the error is
    // returned.
    for (int fd : fds) ::close(fd);
    return Error(fmt::format("systemd 传入了 {} 个监听套接字，节点只用一个（套接字单元里只写一条 ListenStream=）", fds.size()));
  }
  if (auto st = server.adopt(fds[0]); !st) {
    ::close(fds[0]);
    return st.error();
  }
  return true;
}

Result<boost::asio::ip::tcp> listeningProtocol(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return Error(fmt::format("描述符 {} 不是套接字", fd));
  }
  // len is both input and output, so it is set again before each call to the size of the next
  // buffer.
  len = sizeof listening;
  ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
  // Zeroed, so if getsockname fails the family matches neither AF_INET nor AF_INET6 and the
  // descriptor is refused.
  sockaddr_storage addr{};
  len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The family is tested as well because Unix domain sockets can also be SOCK_STREAM.
  bool tcp = type == SOCK_STREAM && (addr.ss_family == AF_INET || addr.ss_family == AF_INET6);
  if (!tcp) return Error(fmt::format("描述符 {} 不是 TCP 套接字", fd));
  if (!listening) return Error(fmt::format("描述符 {} 上的 TCP 套接字没有在监听", fd));
  return addr.ss_family == AF_INET ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6();
}

}  // namespace vorn::net
