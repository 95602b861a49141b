#pragma once
// A type-erased, move-only completion handler that is always completed by posting it to
// its own associated executor. Lock hand-off and one-shot events complete handlers from
// whatever thread releases or sets them; posting keeps that thread from running the
// waiter's coroutine inline, and keeps the resumption on the waiter's own executor
// (its strand, if it runs on one).

#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace velkin::async::detail {

template <class... Args>
class PostedCompletion {
 public:
  PostedCompletion() = default;

  template <class Handler>
  explicit PostedCompletion(Handler handler)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Consumes the handler. If posting fails the arguments are destroyed, so an argument
  // that owns something (a lock hold) gives it back.
  void post(Args... args) && {
    auto impl = std::move(impl_);
    impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args&&... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}

    void post(Args&&... args) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
        // Cleared here, on the waiter's executor, where cancellation is also emitted.
        boost::asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(a)...);
      });
    }

    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace velkin::async::detail
