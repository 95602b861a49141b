#pragma once
// `with_timeout`: run an operation with a deadline, cancelling it when the deadline passes
// and waiting until it has really stopped.
//
//   auto guard = co_await with_timeout(2s, mutex.lock());
//   if (!guard) co_return tl::unexpected(Error::Busy);
//
// The operation runs on a strand made from the caller's executor. If it has not finished
// after `d`, the strand emits cancellation (terminal | partial | total) to it; the
// operation sees operation_aborted in whatever Asio operation it is suspended in (a timer,
// a socket read, a lock wait) and unwinds. Only when it has finished does with_timeout
// return `unexpected(TimedOut{})`; whatever the operation produced then (a value, an
// exception) is dropped, and its destruction releases what it owned (a lock guard that
// was granted at the last moment, for instance).
//
// If the operation finishes first, the timer is cancelled and its value is returned or
// its exception rethrown. If the caller of with_timeout is cancelled meanwhile, the
// cancellation is passed on to the operation (again from the strand) and with_timeout
// still waits for it; an operation that ends with operation_aborted then rethrows it to
// the caller.
//
// The operation must react to cancellation or it runs on past the deadline: a plain
// computation, or `run_blocking`, is not interrupted. Because with_timeout waits, the
// operation may safely refer to the caller's locals.
//
// A coroutine frame may be destroyed at any suspension point. If the operation's frame is
// destroyed before it completes (its executor shut down), the waiting caller's frame is
// destroyed too rather than left suspended forever.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "async/detail/posted_completion.hpp"
#include "async/runtime.hpp"

namespace velkin::async {

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

template <class T>
Task<tl::expected<T, TimedOut>> with_timeout(Duration d, Task<T> op);

// --- implementation --------------------------------------------------------------------

namespace detail {

// A one-shot event: one coroutine waits (once), any thread sets it. The waiter is resumed
// on its own executor. A cancellation delivered to the waiter does not end the wait; it
// is handed to `on_cancel`, on the emitting thread.
class OneShot {
 public:
  template <class OnCancel>
  Task<void> wait(OnCancel on_cancel) {
    auto initiate = [this, &on_cancel](auto handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.template emplace<OnCancel>(std::move(on_cancel));
      std::unique_lock lock(mutex_);
      if (state_ == State::Waiting) {
        waiter_ = PostedCompletion<>(std::move(handler));
        return;
      }
      const bool set = state_ == State::Set;
      lock.unlock();
      if (set) post_to_own_executor(std::move(handler));
      // Abandoned: `handler` is destroyed here, and the waiting frame with it.
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        initiate, boost::asio::use_awaitable);
  }

  void set() { finish(State::Set); }

  // The event will never be set: drop the waiter (and its frame) instead of leaving it
  // suspended forever.
  void abandon() { finish(State::Abandoned); }

 private:
  enum class State { Waiting, Set, Abandoned };

  void finish(State state) {
    PostedCompletion<> waiter;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Waiting) return;
      state_ = state;
      waiter = std::move(waiter_);
    }
    if (waiter && state == State::Set) std::move(waiter).post();
  }

  std::mutex mutex_;
  State state_ = State::Waiting;
  PostedCompletion<> waiter_;
};

// Shared by the caller, the operation and the timer of one with_timeout call. Everything
// but `done` is touched only on `strand`, and by the caller after `done` is set.
template <class T>
struct TimeoutRace {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit TimeoutRace(const Executor& caller)
      : strand(boost::asio::make_strand(caller)), timer(strand) {}

  boost::asio::strand<Executor> strand;
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal op_signal;
  bool finished = false;
  bool timed_out = false;
  std::optional<Value> value;
  std::exception_ptr error;
  OneShot done;
};

// Runs the operation and keeps its outcome, so that no value type needs to be default
// constructible (co_spawn's own value channel would require it).
template <class T>
Task<void> run_timed_op(std::shared_ptr<TimeoutRace<T>> race, Task<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      race->value.emplace();
    } else {
      race->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    race->error = std::current_exception();
  }
}

// The operation's completion handler. If it is destroyed without having run, the
// operation was abandoned and the caller must not wait for it any longer.
template <class T>
class FinishTimedOp {
 public:
  explicit FinishTimedOp(std::shared_ptr<TimeoutRace<T>> race) : race_(std::move(race)) {}
  FinishTimedOp(FinishTimedOp&&) noexcept = default;
  FinishTimedOp& operator=(FinishTimedOp&&) = delete;
  ~FinishTimedOp() {
    if (race_) race_->done.abandon();
  }

  void operator()(std::exception_ptr error) {
    auto race = std::move(race_);
    race->finished = true;
    if (error && !race->error) race->error = error;
    race->timer.cancel();
    race->done.set();
    // This runs inside the operation's coroutine thread, whose cancellation state lives
    // in op_signal's slot; let the last reference go on a later strand turn.
    boost::asio::post(race->strand, [keep = race] {});
  }

 private:
  std::shared_ptr<TimeoutRace<T>> race_;
};

template <class T>
void start_timed_op(std::shared_ptr<TimeoutRace<T>> race, Duration d, Task<T> op,
                    FinishTimedOp<T> finish) {
  race->timer.expires_after(d);
  race->timer.async_wait([race](const boost::system::error_code& ec) {
    if (ec || race->finished) return;
    race->timed_out = true;
    race->op_signal.emit(boost::asio::cancellation_type::terminal |
                         boost::asio::cancellation_type::partial |
                         boost::asio::cancellation_type::total);
  });
  auto slot = race->op_signal.slot();
  boost::asio::co_spawn(race->strand, run_timed_op(race, std::move(op)),
                        boost::asio::bind_cancellation_slot(slot, std::move(finish)));
}

}  // namespace detail

template <class T>
Task<tl::expected<T, TimedOut>> with_timeout(Duration d, Task<T> op) {
  using Race = detail::TimeoutRace<T>;
  auto race = std::make_shared<Race>(co_await boost::asio::this_coro::executor);

  // Started on the strand so that the operation's slot is filled, emitted to and cleared
  // on one strand only.
  boost::asio::dispatch(race->strand, [race, d, op = std::move(op),
                                       finish = detail::FinishTimedOp<T>(race)]() mutable {
    detail::start_timed_op(race, d, std::move(op), std::move(finish));
  });

  // Named, not a temporary inside the co_await: GCC 12 destroys a closure (or any
  // aggregate) temporary in a co_await expression twice.
  auto forward_cancel = [weak = std::weak_ptr<Race>(race)](boost::asio::cancellation_type_t type) {
    auto r = weak.lock();
    if (!r) return;
    boost::asio::post(r->strand, [r, type] {
      if (!r->finished) r->op_signal.emit(type);
    });
  };
  co_await race->done.wait(std::move(forward_cancel));

  if (race->timed_out) {
    race->value.reset();  // Release what a late result owns now, not with the last reference.
    co_return tl::unexpected(TimedOut{});
  }
  if (race->error) std::rethrow_exception(race->error);
  if constexpr (std::is_void_v<T>) {
    co_return tl::expected<void, TimedOut>{};
  } else {
    co_return std::move(*race->value);
  }
}

}  // namespace velkin::async
