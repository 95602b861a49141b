#include "script_run/run_queue.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkin::script_run {

// A channel with one buffer slot per running permit: entering sends a token (waiting,
// first in first out, while the buffer is full), leaving takes one out, which lets the
// first waiting sender in.
struct RunQueue::Permit::Core {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Core(std::size_t running, std::size_t capacity)
      : channel(boost::asio::system_executor(), running), capacity(capacity) {}

  Channel channel;
  const std::size_t capacity;  // running + waiting
  std::mutex mutex;            // guards `inside`; never held across a wait
  std::size_t inside = 0;
};

RunQueue::Permit& RunQueue::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

RunQueue::Permit::~Permit() { release(); }

void RunQueue::Permit::release() noexcept {
  if (!core_) return;
  auto core = std::move(core_);
  core->channel.try_receive([](boost::system::error_code) {});
  std::lock_guard lock(core->mutex);
  --core->inside;
}

RunQueue::RunQueue(Limits limits) : limits_(limits) {
  limits_.running = std::max<std::size_t>(1, limits_.running);
  core_ = std::make_shared<Permit::Core>(limits_.running, limits_.running + limits_.waiting);
}

RunQueue::~RunQueue() = default;

async::Task<std::optional<RunQueue::Permit>> RunQueue::enter() {
  auto core = core_;
  {
    std::lock_guard lock(core->mutex);
    if (core->inside >= core->capacity) co_return std::nullopt;
    ++core->inside;
  }
  // Counted in `inside` from here on: either the permit leaves it, or the guard does
  // when the wait ends without one (a cancelled or destroyed frame).
  struct Leave {
    std::shared_ptr<Permit::Core> core;
    ~Leave() {
      if (!core) return;
      std::lock_guard lock(core->mutex);
      --core->inside;
    }
  } leave{core};
  co_await core->channel.async_send(boost::system::error_code(), boost::asio::use_awaitable);
  leave.core.reset();
  co_return Permit(std::move(core));
}

std::optional<RunQueue::Permit> RunQueue::try_enter() {
  std::lock_guard lock(core_->mutex);
  // Fewer inside than slots: a slot is free and nobody waits, not even a caller that
  // has counted itself in but not yet reached the channel.
  if (core_->inside >= limits_.running) return std::nullopt;
  if (!core_->channel.try_send(boost::system::error_code())) return std::nullopt;
  ++core_->inside;
  return Permit(core_);
}

std::size_t RunQueue::inside() const {
  std::lock_guard lock(core_->mutex);
  return core_->inside;
}

}  // namespace velkin::script_run
