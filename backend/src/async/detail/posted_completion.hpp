#pragma once
// A type-erased, move-only completion handler that is always completed by posting it to
// its own associated executor. Lock hand-off and one-shot events complete handlers from
// whatever thread releases or sets them; posting keeps that thread from running the
// waiter's coroutine inline, and keeps the resumption on the waiter's own executor
// (its strand, if it runs on one).
//
// A parked handler is known to its executor's execution context. A waiter's frame often
// owns, through its captures, the very object that parks it (a session owns the event
// its request waits for), and such a frame is in none of the context's queues. So when
// the context shuts down, every handler still parked is destroyed, and with it the
// suspended frame, as the context destroys the frames it queues. Completing one later
// does nothing but destroy the arguments.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace velkin::async::detail {

// Posts `handler` with `args` to its own executor, as a parked handler is completed; for
// a waiter that need not park at all.
template <class Handler, class... Args>
void post_to_own_executor(Handler handler, Args... args) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
    // Cleared here, on the waiter's executor, where cancellation is also emitted.
    boost::asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(a)...);
  });
}

// One parked handler, shared by its owner and the registry of its context.
struct ParkedCell {
  struct Handler {
    virtual ~Handler() = default;
  };
  std::mutex mutex;
  std::unique_ptr<Handler> handler;
};

// The handlers parked on one execution context. Outlives the context through the cells'
// owners, who deregister whenever they go.
class ParkedRegistry {
 public:
  // The registry of `context`, made on first use.
  static std::shared_ptr<ParkedRegistry> of(boost::asio::execution_context& context);

  // 0 once the context has shut down: the cell is then not kept.
  std::uint64_t add(std::weak_ptr<ParkedCell> cell);
  void remove(std::uint64_t id);
  // Destroys every parked handler, also those parked meanwhile by the frames destroyed.
  void drop_all();

 private:
  std::mutex mutex_;
  bool shut_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<ParkedCell>> cells_;
};

template <class... Args>
class PostedCompletion {
 public:
  PostedCompletion() = default;

  template <class Handler>
  explicit PostedCompletion(Handler handler) : cell_(std::make_shared<ParkedCell>()) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto& context = boost::asio::query(ex, boost::asio::execution::context);
    registry_ = ParkedRegistry::of(context);
    cell_->handler = std::make_unique<Impl<Handler>>(std::move(handler));
    id_ = registry_->add(cell_);
  }

  PostedCompletion(PostedCompletion&& other) noexcept
      : cell_(std::move(other.cell_)), registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}
  PostedCompletion& operator=(PostedCompletion&& other) noexcept {
    if (this != &other) {
      release();
      cell_ = std::move(other.cell_);
      registry_ = std::move(other.registry_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  PostedCompletion(const PostedCompletion&) = delete;
  PostedCompletion& operator=(const PostedCompletion&) = delete;
  ~PostedCompletion() { release(); }

  explicit operator bool() const noexcept { return cell_ != nullptr; }

  // Consumes the handler. If posting fails, or the handler went with its context, the
  // arguments are destroyed, so an argument that owns something (a lock hold) gives it
  // back.
  void post(Args... args) && {
    auto handler = take();
    if (handler) static_cast<Base&>(*handler).post(std::move(args)...);
  }

 private:
  struct Base : ParkedCell::Handler {
    virtual void post(Args&&... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}

    void post(Args&&... args) override { post_to_own_executor(std::move(handler), std::move(args)...); }

    Handler handler;
  };

  std::unique_ptr<ParkedCell::Handler> take() {
    if (!cell_) return nullptr;
    std::unique_ptr<ParkedCell::Handler> handler;
    {
      std::lock_guard lock(cell_->mutex);
      handler = std::move(cell_->handler);
    }
    if (id_ != 0) registry_->remove(std::exchange(id_, 0));
    cell_.reset();
    registry_.reset();
    return handler;
  }

  // Destroys the handler (and a frame it owns) outside the cell's lock.
  void release() { take().reset(); }

  std::shared_ptr<ParkedCell> cell_;
  std::shared_ptr<ParkedRegistry> registry_;
  std::uint64_t id_ = 0;
};

}  // namespace velkin::async::detail
