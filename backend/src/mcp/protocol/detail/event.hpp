#pragma once
// A manual-reset event for coroutines: `wait` returns once the event is set (at once when
// it already is); `reset` makes later waits suspend again. Any number of waiters, set and
// reset from any thread.
//
// A waiter whose coroutine is cancelled (with_timeout, a session being closed) leaves at
// once: its `wait` throws boost::system::system_error(operation_aborted). As everywhere
// with Asio, that cancellation is emitted from the waiter's own executor. Waiters are
// resumed by posting to their executors, never inside `set`.
//
// The event must outlive its waiters; the session's core owns its events and every
// waiting coroutine holds the core.

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/detail/posted_completion.hpp"
#include "async/runtime.hpp"

namespace velkin::mcp::protocol::detail {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      set_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) std::move(w.completion).post(boost::system::error_code{});
  }

  void reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  async::Task<void> wait() {
    auto initiate = [this](auto handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      std::unique_lock lock(mutex_);
      if (set_) {
        lock.unlock();
        Completion(std::move(handler)).post(boost::system::error_code{});
        return;
      }
      const auto id = next_id_++;
      if (slot.is_connected()) slot.template emplace<Leave>(this, id);
      waiters_.push_back({id, Completion(std::move(handler))});
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiate, boost::asio::use_awaitable);
  }

 private:
  using Completion = async::detail::PostedCompletion<boost::system::error_code>;

  struct Waiter {
    std::uint64_t id;
    Completion completion;
  };

  // Runs on the emitting thread; a waiter already woken is no longer in the list.
  struct Leave {
    Event* event;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type_t) const {
      Completion out;
      {
        std::lock_guard lock(event->mutex_);
        auto& ws = event->waiters_;
        for (auto it = ws.begin(); it != ws.end(); ++it) {
          if (it->id == id) {
            out = std::move(it->completion);
            ws.erase(it);
            break;
          }
        }
      }
      if (out) std::move(out).post(boost::asio::error::operation_aborted);
    }
  };

  mutable std::mutex mutex_;
  bool set_ = false;
  std::uint64_t next_id_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace velkin::mcp::protocol::detail
