// Runs blocking work (SQLite, bcrypt) on a worker pool and resumes the
// caller's coroutine on its own executor, so I/O threads never block.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <type_traits>

#include "net/http.h"

namespace vorn::net {

template <class F>
auto offload(asio::thread_pool& pool, F f) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool, [f = std::move(f)]() mutable -> awaitable<void> { f(); co_return; }, asio::use_awaitable);
  } else {
    // co_spawn needs a default-constructible result; Result<T> is not.
    auto out = co_await asio::co_spawn(
        pool, [f = std::move(f)]() mutable -> awaitable<std::optional<R>> { co_return std::optional<R>(f()); },
        asio::use_awaitable);
    co_return std::move(*out);
  }
}

// The node's worker pools: database work and password hashing apart, so a
// burst of sign-ins cannot starve database calls. Sized from the CPUs the
// node uses: database threads one per CPU up to the store's 4 connections,
// hashing threads half as many, at most 2.
inline constexpr unsigned kMaxDBWorkers = 4;
struct WorkerPools {
  explicit WorkerPools(unsigned cpus = kMaxDBWorkers)
      : dbThreads(std::clamp(cpus, 1u, kMaxDBWorkers)), hashThreads(std::clamp(cpus / 2, 1u, 2u)) {}
  unsigned dbThreads;
  unsigned hashThreads;
  asio::thread_pool db{dbThreads};
  asio::thread_pool hash{hashThreads};
};

}  // namespace vorn::net
