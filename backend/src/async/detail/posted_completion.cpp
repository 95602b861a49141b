#include "async/detail/posted_completion.hpp"

#include <vector>

namespace velkin::async::detail {

namespace {

// Holds a context's registry and empties it when the context shuts down: before the
// scheduler destroys its queues, so the unwinding the destroyed frames post is
// destroyed with them.
class ParkedService final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedService;
  static inline boost::asio::execution_context::id id;

  explicit ParkedService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), registry(std::make_shared<ParkedRegistry>()) {}

  void shutdown() override { registry->drop_all(); }

  const std::shared_ptr<ParkedRegistry> registry;
};

}  // namespace

std::shared_ptr<ParkedRegistry> ParkedRegistry::of(boost::asio::execution_context& context) {
  return boost::asio::use_service<ParkedService>(context).registry;
}

std::uint64_t ParkedRegistry::add(std::weak_ptr<ParkedCell> cell) {
  std::lock_guard lock(mutex_);
  if (shut_) return 0;
  const auto id = next_id_++;
  cells_.emplace(id, std::move(cell));
  return id;
}

void ParkedRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  cells_.erase(id);
}

void ParkedRegistry::drop_all() {
  for (;;) {
    std::unordered_map<std::uint64_t, std::weak_ptr<ParkedCell>> taken;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      taken.swap(cells_);
    }
    if (taken.empty()) return;
    for (auto& [id, weak] : taken) {
      auto cell = weak.lock();
      if (!cell) continue;
      std::unique_ptr<ParkedCell::Handler> handler;
      {
        std::lock_guard lock(cell->mutex);
        handler = std::move(cell->handler);
      }
      // Unlocked: the frame's destructors may complete or drop other parked handlers.
      handler.reset();
    }
  }
}

}  // namespace velkin::async::detail
