// The node's side of the service manager's notification protocol
// (NOTIFY_SOCKET): readiness, a status line, the start of a graceful stop,
// and watchdog pings sent only while the node's threads answer. Started
// without NOTIFY_SOCKET, every call does nothing.
#pragma once
#ifndef VORN_APP_INTERNAL
#error "app internal header"
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  SystemdNotifier();
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // How often the manager expects a ping; zero when it expects none.
  std::chrono::microseconds watchdogInterval() const { return watchdog_; }

  void status(std::string_view text);
  void ready(std::string_view status);
  void stopping(std::string_view status);
  void watchdogPing();

 private:
  void send(std::string_view message);

  int fd_ = -1;
  std::string address_;  // a path, or an abstract name starting with NUL
  std::chrono::microseconds watchdog_{0};
};

// Pings the manager every half interval, but only when every event loop and
// a database worker have each run a posted probe since the last ping: a
// wedged loop or a stuck pool stops the pings and the manager restarts the
// node.
class Watchdog {
 public:
  Watchdog(SystemdNotifier& notifier, std::vector<boost::asio::io_context*> loops, boost::asio::thread_pool& db);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Does nothing when the manager expects no pings.
  void start();
  void stop();

 private:
  struct Probes;
  void run();
  void logChange(bool answered);

  SystemdNotifier& notifier_;
  std::vector<boost::asio::io_context*> loops_;
  boost::asio::thread_pool& db_;
  std::shared_ptr<Probes> probes_;  // shared with probes still queued
  std::thread thread_;
  bool silent_ = false;  // the last round went unanswered
};

}  // namespace vorn
