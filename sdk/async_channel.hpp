#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/channel.hpp"

namespace sdk {

// The next value of the channel for a coroutine, or nothing once it has ended. The coroutine must run on
// a strand (or a one-thread context): the wake-up is posted to its executor and must not overtake the wait.
template <class T>
boost::asio::awaitable<std::optional<T>> async_recv(Receiver<T>& receiver) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto wake =
      std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
  for (;;) {
    auto next = receiver.try_recv_or_wake([weak = std::weak_ptr(wake), executor] {
      boost::asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
    if (next) co_return std::move(*next);
    if (next.error() == TryRecvError::Closed) co_return std::nullopt;
    boost::system::error_code ignored;
    co_await wake->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

}  // namespace sdk
