#include "net/loops.h"

#include <thread>

namespace vorn::net {

Loops::Loops(unsigned n) {
  if (n == 0) n = 1;
  // Each context is run by one thread and its sockets are only used there
  // (other loops post to it), so socket operations skip the reactor's
  // per-descriptor lock. Posting and timers stay locked: worker threads post
  // results back and timers may be armed from another loop.
  for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
}

void Loops::run() {
  // Other loops must not return while they wait for their first work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (size_t i = 1; i < loops_.size(); ++i) guards.emplace_back(loops_[i]->get_executor());
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([this, i] { loops_[i]->run(); });
  loops_[0]->run();
  guards.clear();
  for (size_t i = 1; i < loops_.size(); ++i) loops_[i]->stop();
  for (auto& t : threads) t.join();
}

void Loops::stop() {
  for (auto& l : loops_) l->stop();
}

}  // namespace vorn::net
