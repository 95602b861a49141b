#include "async/detail/lock_core.hpp"

#include <cassert>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/detail/posted_completion.hpp"

namespace velkin::async::detail {

struct LockCore::Waiter {
  explicit Waiter(Mode m) : mode(m) {}

  Mode mode;
  bool queued = false;  // guarded by LockCore::mutex_
  Queue::iterator position;
  PostedCompletion<boost::system::error_code, Hold> completion;
};

// Lives in the waiter's cancellation slot. Holds the waiter weakly: once it has been
// granted or cancelled the waiter is gone and a late emission does nothing.
struct LockCore::CancelWaiter {
  void operator()(boost::asio::cancellation_type_t) const {
    if (auto w = waiter.lock()) core->cancel(w);
  }

  LockCore* core;
  std::weak_ptr<Waiter> waiter;
};

LockCore::Hold::Hold(Hold&& other) noexcept
    : core_(std::exchange(other.core_, nullptr)), mode_(other.mode_) {}

LockCore::Hold& LockCore::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::exchange(other.core_, nullptr);
    mode_ = other.mode_;
  }
  return *this;
}

LockCore::Hold::~Hold() { release(); }

void LockCore::Hold::release() noexcept {
  if (auto* core = std::exchange(core_, nullptr)) core->release(mode_);
}

LockCore::~LockCore() {
  assert(shared_ == 0 && !exclusive_);
  // Waiters left behind are dropped: destroying a completion unwinds its coroutine on
  // that coroutine's executor. Done outside the state mutex, as that unwinding may
  // release other locks.
  Queue left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
  }
}

std::optional<LockCore::Hold> LockCore::try_acquire(Mode mode) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || !can_take_locked(mode)) return std::nullopt;
  take_locked(mode);
  return Hold(this, mode);
}

boost::asio::awaitable<LockCore::Hold> LockCore::acquire(Mode mode) {
  if (auto hold = try_acquire(mode)) co_return std::move(*hold);
  // Named: a closure temporary inside a co_await expression is destroyed twice by GCC 12.
  auto initiate = [this, mode](auto handler) { enqueue(mode, std::move(handler)); };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, Hold)>(
      initiate, boost::asio::use_awaitable);
}

std::size_t LockCore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool LockCore::can_take_locked(Mode mode) const {
  return mode == Mode::Shared ? !exclusive_ : !exclusive_ && shared_ == 0;
}

void LockCore::take_locked(Mode mode) {
  if (mode == Mode::Shared) {
    ++shared_;
  } else {
    exclusive_ = true;
  }
}

void LockCore::grant_locked(std::vector<std::shared_ptr<Waiter>>& granted) {
  while (!queue_.empty()) {
    auto& front = queue_.front();
    if (!can_take_locked(front->mode)) return;
    take_locked(front->mode);
    front->queued = false;
    granted.push_back(std::move(front));
    queue_.pop_front();
    if (granted.back()->mode == Mode::Exclusive) return;
  }
}

void LockCore::complete(std::vector<std::shared_ptr<Waiter>>& granted) {
  for (auto& w : granted) std::move(w->completion).post({}, Hold(this, w->mode));
}

void LockCore::release(Mode mode) noexcept {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    if (mode == Mode::Shared) {
      assert(shared_ > 0);
      --shared_;
    } else {
      assert(exclusive_);
      exclusive_ = false;
    }
    grant_locked(granted);
  }
  complete(granted);
}

void LockCore::cancel(const std::shared_ptr<Waiter>& waiter) noexcept {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    if (!waiter->queued) return;  // Already granted: the caller owns the lock now.
    queue_.erase(waiter->position);
    waiter->queued = false;
    // A cancelled exclusive waiter at the front may have been holding back shared ones.
    grant_locked(granted);
  }
  std::move(waiter->completion).post(boost::asio::error::operation_aborted, Hold());
  complete(granted);
}

template <class Handler>
void LockCore::enqueue(Mode mode, Handler handler) {
  auto waiter = std::make_shared<Waiter>(mode);
  // The slot belongs to the caller's coroutine and is touched only from its executor, so
  // the handler goes in before the waiter becomes visible to other threads.
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{this, waiter});

  std::unique_lock lock(mutex_);
  if (queue_.empty() && can_take_locked(mode)) {  // Released since try_acquire.
    take_locked(mode);
    lock.unlock();
    post_to_own_executor(std::move(handler), boost::system::error_code{}, Hold(this, mode));
    return;
  }
  // Set before the waiter is queued, that is, before other threads can see it.
  waiter->completion = PostedCompletion<boost::system::error_code, Hold>(std::move(handler));
  waiter->position = queue_.insert(queue_.end(), waiter);
  waiter->queued = true;
}

}  // namespace velkin::async::detail
