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
// Destroying the event destroys the coroutines still waiting for it (their frames go
// with it) rather than leaving them suspended for ever. A cancellation handler that a
// waiter left behind in its slot keeps the event's state, so it may run after the event
// is gone.

#include <cstdint>
#include <memory>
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
  ~Event() {
    std::vector<Waiter> abandoned;
    {
      std::lock_guard lock(state_->mutex);
      abandoned.swap(state_->waiters);
    }
    // Destroyed unlocked: a waiting frame's destructors may use other events.
  }

  void set() {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->set = true;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) std::move(w.completion).post(boost::system::error_code{});
  }

  void reset() {
    std::lock_guard lock(state_->mutex);
    state_->set = false;
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
  }

  async::Task<void> wait() {
    auto initiate = [state = state_](auto handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      std::unique_lock lock(state->mutex);
      if (state->set) {
        lock.unlock();
        async::detail::post_to_own_executor(std::move(handler), boost::system::error_code{});
        return;
      }
      const auto id = state->next_id++;
      if (slot.is_connected()) slot.template emplace<Leave>(state, id);
      state->waiters.push_back({id, Completion(std::move(handler))});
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

  struct State {
    std::mutex mutex;
    bool set = false;
    std::uint64_t next_id = 0;
    std::vector<Waiter> waiters;
  };

  // Runs on the emitting thread; a waiter already woken is no longer in the list.
  struct Leave {
    std::shared_ptr<State> state;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type_t) const {
      Completion out;
      {
        std::lock_guard lock(state->mutex);
        auto& ws = state->waiters;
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

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velkin::mcp::protocol::detail
