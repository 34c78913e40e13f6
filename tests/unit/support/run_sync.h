// Runs one coroutine to completion on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <type_traits>

#include "net/http.h"

template <class T>
T runSync(vorn::net::awaitable<T> a) {
  boost::asio::io_context ioc;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(a), boost::asio::detached);
    ioc.run();
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    // Returns only when ioc has no work left, so the handler above has filled out, and whatever
    // else the coroutine started on this context has ended too.
    ioc.run();
    return std::move(*out);
  }
}
