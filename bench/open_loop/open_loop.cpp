// Open-loop HTTP/1.1 load at a fixed rate (not a test).
//
// Every connection sends on its own clock: request k of connection j is due
// at start + (k + j / conns) * conns / rate. Latency is taken from that due
// moment, not from the moment the request went out, so a reply that comes
// late also counts the wait of the requests queued behind it (no coordinated
// omission). One request in flight per connection; keep-alive.
//
// Usage: open_loop <host> <port> <path> <rate/s> <connections> <seconds>
//                  [threads=2] ["Header: value" ...]
// Prints one line: sent, replies, non-2xx, errors, late starts, p50, p90,
// p99, p99.9 and max in milliseconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ns = std::chrono::nanoseconds;

struct Options {
  std::string host, path;
  int port = 0;
  double rate = 0;
  int conns = 0;
  double seconds = 0;
  int threads = 2;
  std::vector<std::string> headers;
};

struct Totals {
  std::vector<int64_t> latencyNs;
  int64_t sent = 0, replies = 0, non2xx = 0, errors = 0;
};

// The reply head and body framing, enough for Content-Length and chunked.
struct ReplyReader {
  std::string buf;
  int status = 0;
  bool chunked = false;
  size_t bodyLeft = 0;
  bool inBody = false;

  void reset() {
    status = 0;
    chunked = false;
    bodyLeft = 0;
    inBody = false;
  }

  // Consumes bytes; true when one whole reply has been read.
  bool feed() {
    if (!inBody) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      std::string_view head(buf.data(), end);
      if (head.size() > 12) std::from_chars(head.data() + 9, head.data() + 12, status);
      bodyLeft = 0;
      chunked = false;
      for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
        size_t next = head.find("\r\n", pos + 2);
        std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string name(line.substr(0, colon));
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string_view v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          if (name == "content-length") std::from_chars(v.data(), v.data() + v.size(), bodyLeft);
          if (name == "transfer-encoding" && v.find("chunked") != std::string_view::npos) chunked = true;
        }
        pos = next;
      }
      buf.erase(0, end + 4);
      inBody = true;
    }
    if (!chunked) {
      if (buf.size() < bodyLeft) return false;
      buf.erase(0, bodyLeft);
      return true;
    }
    for (;;) {  // chunks: size line, data, CRLF; a zero size ends it
      size_t eol = buf.find("\r\n");
      if (eol == std::string::npos) return false;
      size_t size = 0;
      std::from_chars(buf.data(), buf.data() + eol, size, 16);
      if (size == 0) {
        if (buf.size() < eol + 4) return false;
        buf.erase(0, eol + 4);
        return true;
      }
      if (buf.size() < eol + 2 + size + 2) return false;
      buf.erase(0, eol + 2 + size + 2);
    }
  }
};

struct Conn {
  int fd = -1;
  Clock::time_point due;  // of the next request, or of the one in flight
  bool busy = false;
  ReplyReader reader;
};

int connectTo(const Options& o) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  ::inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One thread: its share of the connections and of the rate.
void runThread(const Options& o, int conns, double rate, Clock::time_point start, Clock::time_point stop, Totals& t) {
  std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n";
  for (const auto& h : o.headers) request += h + "\r\n";
  request += "\r\n";
  const Ns interval(static_cast<int64_t>(1e9 * conns / rate));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> cs(conns);
  for (int j = 0; j < conns; ++j) {
    cs[j].fd = connectTo(o);
    cs[j].due = start + interval * j / conns;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(j);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, cs[j].fd, &ev);
  }
  t.latencyNs.reserve(static_cast<size_t>(rate * o.seconds * 1.1) + 16);
  auto reopen = [&](Conn& c, uint32_t j) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = connectTo(o);
    c.reader.buf.clear();
    c.reader.reset();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = j;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };
  epoll_event evs[256];
  char rbuf[65536];
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= stop) break;
    // Send whatever is due on an idle connection.
    Clock::time_point next = stop;
    for (size_t j = 0; j < cs.size(); ++j) {
      Conn& c = cs[j];
      if (c.busy) continue;
      if (c.due <= now) {
        ssize_t n = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(request.size())) {
          // Not connected yet: try again shortly, the wait counts as latency.
          if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) {
            next = std::min(next, now + std::chrono::microseconds(50));
            continue;
          }
          ++t.errors;
          reopen(c, static_cast<uint32_t>(j));
          next = std::min(next, now + std::chrono::microseconds(50));
          continue;
        }
        ++t.sent;
        c.busy = true;
      } else {
        next = std::min(next, c.due);
      }
    }
    Ns wait = std::chrono::duration_cast<Ns>(next - Clock::now());
    timespec ts{0, 0};
    if (wait.count() > 0) {
      ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    }
    int n = ::epoll_pwait2(ep, evs, 256, &ts, nullptr);
    Clock::time_point got = Clock::now();
    for (int i = 0; i < n; ++i) {
      uint32_t j = evs[i].data.u32;
      Conn& c = cs[j];
      for (;;) {
        ssize_t r = ::recv(c.fd, rbuf, sizeof rbuf, 0);
        if (r > 0) {
          c.reader.buf.append(rbuf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          if (c.busy) ++t.errors;
          c.busy = false;
          c.due += interval;
          reopen(c, j);
        }
        break;
      }
      while (c.busy && c.reader.feed()) {
        ++t.replies;
        if (c.reader.status < 200 || c.reader.status > 299) ++t.non2xx;
        t.latencyNs.push_back(std::chrono::duration_cast<Ns>(got - c.due).count());
        c.reader.reset();
        c.busy = false;
        c.due += interval;
      }
    }
  }
  for (auto& c : cs) ::close(c.fd);
  ::close(ep);
}

double pct(const std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s host port path rate connections seconds [threads] [header...]\n", argv[0]);
    return 2;
  }
  Options o;
  o.host = argv[1];
  o.port = std::atoi(argv[2]);
  o.path = argv[3];
  o.rate = std::atof(argv[4]);
  o.conns = std::atoi(argv[5]);
  o.seconds = std::atof(argv[6]);
  if (argc > 7) o.threads = std::max(1, std::atoi(argv[7]));
  for (int i = 8; i < argc; ++i) o.headers.emplace_back(argv[i]);
  o.threads = std::min(o.threads, o.conns);
  if (o.rate <= 0 || o.conns <= 0 || o.seconds <= 0) {
    std::fprintf(stderr, "rate, connections and seconds must be positive\n");
    return 2;
  }
  std::vector<Totals> totals(o.threads);
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);  // connections open first
  Clock::time_point stop = start + Ns(static_cast<int64_t>(o.seconds * 1e9));
  for (int i = 0; i < o.threads; ++i) {
    int conns = o.conns / o.threads + (i < o.conns % o.threads ? 1 : 0);
    double rate = o.rate * conns / o.conns;
    threads.emplace_back([&, i, conns, rate] { runThread(o, conns, rate, start, stop, totals[i]); });
  }
  for (auto& t : threads) t.join();
  Totals all;
  for (auto& t : totals) {
    all.latencyNs.insert(all.latencyNs.end(), t.latencyNs.begin(), t.latencyNs.end());
    all.sent += t.sent;
    all.replies += t.replies;
    all.non2xx += t.non2xx;
    all.errors += t.errors;
  }
  std::sort(all.latencyNs.begin(), all.latencyNs.end());
  std::printf("sent %lld replies %lld non2xx %lld errors %lld rate %.0f/s p50 %.3f p90 %.3f p99 %.3f p99.9 %.3f max %.3f ms\n",
              static_cast<long long>(all.sent), static_cast<long long>(all.replies),
              static_cast<long long>(all.non2xx), static_cast<long long>(all.errors),
              static_cast<double>(all.replies) / o.seconds, pct(all.latencyNs, 0.50), pct(all.latencyNs, 0.90),
              pct(all.latencyNs, 0.99), pct(all.latencyNs, 0.999),
              all.latencyNs.empty() ? 0.0 : static_cast<double>(all.latencyNs.back()) / 1e6);
  return all.replies > 0 ? 0 : 1;
}
