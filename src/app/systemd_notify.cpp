/*
 * Reports service state to systemd over its notification datagram socket and feeds its watchdog
 * while the program's threads respond. The Watchdog thread works in rounds: it posts a probe to
 * each event loop and to the database pool, and pings through the notifier when all of them have
 * run in time. Thread and probes share one mutex-guarded Probes object. Without a notification
 * socket, sends do nothing.
 */
#include "app/internal/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/duration.h"
#include "base/logging.h"

namespace vorn {

namespace asio = boost::asio;

namespace {

// Unset and empty variables look the same to callers. The view points into the environment, so it
// must not be kept across a change to it.
std::string_view envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// The whole text must be a number: "12x" is refused although out already holds 12, so read out
// only after true.
bool parseNumber(std::string_view s, long long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// A STATUS= value is one line.
std::string oneLine(std::string_view text) {
  // A line break would start a new assignment in the message: "a\nREADY=1" has to stay one status
  // text.
  std::string out(text);
  for (char& ch : out) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return out;
}

}  // namespace

SystemdNotifier::SystemdNotifier() {
  std::string_view path = envOr("NOTIFY_SOCKET");
  // A path, or "@name" for the abstract namespace.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path) || (path[0] != '/' && path[0] != '@')) return;
  address_ = path;
  // The kernel marks an abstract name by a leading NUL; send relies on this byte to tell the two
  // address kinds apart.
  if (address_[0] == '@') address_[0] = '\0';
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    logf("[node] 警告: 无法创建通知套接字: {}", std::strerror(errno));
    return;
  }
  long long usec = 0;
  long long pid = 0;
  // An absent WATCHDOG_PID means the watchdog is meant for this process; one naming another pid
  // leaves the interval unset, and Watchdog::start then does nothing.
  bool forUs = envOr("WATCHDOG_PID").empty() ||
               (parseNumber(envOr("WATCHDOG_PID"), pid) && pid == static_cast<long long>(::getpid()));
  if (forUs && parseNumber(envOr("WATCHDOG_USEC"), usec) && usec > 0) watchdog_ = std::chrono::microseconds(usec);
}

SystemdNotifier::~SystemdNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void SystemdNotifier::send(std::string_view message) {
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // A path is counted with its final NUL, an abstract name without, since there each counted byte
  // belongs to the name. A 6-byte path adds 7 to the offset, "@ab" adds 3.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (address_[0] ? 1 : 0));
  if (::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    // The manager only loses a message; the node keeps serving.
    logf("[node] 警告: 向 systemd 发送通知失败: {}", std::strerror(errno));
  }
}

void SystemdNotifier::status(std::string_view text) { send("STATUS=" + oneLine(text)); }

void SystemdNotifier::ready(std::string_view status) { send("READY=1\nSTATUS=" + oneLine(status)); }

void SystemdNotifier::stopping(std::string_view status) { send("STOPPING=1\nSTATUS=" + oneLine(status)); }

void SystemdNotifier::watchdogPing() { send("WATCHDOG=1"); }

// One round of probes: each target marks its slot with the round it ran in.
struct Watchdog::Probes {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  uint64_t round = 0;
  std::vector<uint64_t> answered;  // per target: the last round it ran

  // Call with mu held, as answer and the wait in run do.
  bool allAnswered() const {
    for (uint64_t r : answered) {
      if (r != round) return false;
    }
    return true;
  }
  void answer(size_t target, uint64_t r) {
    std::lock_guard lk(mu);
    // Probes on the pool may run out of order.
    answered[target] = std::max(answered[target], r);
    if (r == round && allAnswered()) cv.notify_all();
  }
};

Watchdog::Watchdog(SystemdNotifier& notifier, std::vector<asio::io_context*> loops, asio::thread_pool& db)
    : notifier_(notifier), loops_(std::move(loops)), db_(db), probes_(std::make_shared<Probes>()) {
  // One slot per loop plus a last one for the database pool. Slots start at 0 and the first round
  // is 1, so nothing counts as answered beforehand.
  probes_->answered.assign(loops_.size() + 1, 0);
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::start() {
  // A zero interval means no watchdog was asked for; a joinable thread means it already runs.
  if (notifier_.watchdogInterval().count() == 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void Watchdog::stop() {
  {
    // Set under the mutex, or run could test the flag, miss the notify and sleep on. The flag is
    // not cleared again, so a stopped Watchdog cannot be restarted.
    std::lock_guard lk(probes_->mu);
    probes_->stopping = true;
  }
  probes_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::run() {
  // Half the interval, as the manager advises: one late round is not yet a
  // missed deadline.
  const auto every = notifier_.watchdogInterval() / 2;
  auto& p = *probes_;
  std::unique_lock lk(p.mu);
  while (!p.stopping) {
    const uint64_t round = ++p.round;
    const auto due = std::chrono::steady_clock::now() + every;
    // Probes need this mutex to answer, so it is free while they are posted.
    lk.unlock();
    const size_t dbSlot = loops_.size();
    for (size_t i = 0; i < loops_.size(); ++i) {
      // The shared_ptr copy keeps the slots alive for a probe that is still queued after the
      // Watchdog is gone.
      asio::post(*loops_[i], [probes = probes_, i, round] { probes->answer(i, round); });
    }
    asio::post(db_, [probes = probes_, dbSlot, round] { probes->answer(dbSlot, round); });
    lk.lock();
    bool answered = p.cv.wait_until(lk, due, [&] { return p.stopping || p.allAnswered(); });
    if (p.stopping) break;
    if (answered) notifier_.watchdogPing();
    logChange(answered);
    // Sits out the rest of the period, so an early answer does not speed up the rounds. After a
    // timeout due has passed and the next round starts at once.
    p.cv.wait_until(lk, due, [&] { return p.stopping; });
  }
}

// One line when the pings stop and one when they resume, not one per round.
void Watchdog::logChange(bool answered) {
  // Called with the probes' mutex held, since it reads answered and round.
  if (answered == !silent_) return;
  silent_ = !answered;
  if (silent_) {
    std::string which;
    for (size_t i = 0; i < probes_->answered.size(); ++i) {
      if (probes_->answered[i] == probes_->round) continue;
      if (!which.empty()) which += ", ";
      which += i < loops_.size() ? "事件循环 " + std::to_string(i) : std::string("数据库工作线程");
    }
    logf("[node] 警告: {} 在 {} 内没有响应，暂停看门狗心跳", which,
         formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(notifier_.watchdogInterval() / 2)));
  } else {
    logf("[node] 各线程恢复响应，看门狗心跳继续");
  }
}

}  // namespace vorn
