// Event loops, one per thread, as many as there are cores. A connection is
// handed to one loop and stays there with its upstream connections and
// timers, so a request never hands work between threads or takes a lock.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace vorn::net {

namespace asio = boost::asio;

class Loops {
 public:
  explicit Loops(unsigned n);
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  size_t size() const { return loops_.size(); }
  asio::io_context& at(size_t i) { return *loops_[i]; }
  // Loop 0 carries the process-wide work: signals, acceptor, housekeeping.
  asio::io_context& main() { return *loops_[0]; }
  // Runs every loop, loop 0 on the calling thread, until all have stopped.
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
};

}  // namespace vorn::net
