#pragma once
// The shared service states, registered once by the set-up hook and looked up by type
// when a command names them. Thread-safe; states live as long as the registry.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velkin::dispatch {

class StateRegistry {
 public:
  // Registers `state` under its type; a second registration of a type is ignored and
  // returns false (a state is created once for the run).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }

  // The state of type T, or nullptr when it was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace velkin::dispatch
