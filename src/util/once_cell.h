#pragma once
#include <memory>
#include <mutex>

namespace zanfo::util {

// A value set at most once; a second set keeps the first value.
template <typename T>
class OnceCell {
 public:
  // True when this call set the value.
  bool set(T value) {
    std::lock_guard l(mu_);
    if (value_) return false;
    value_ = std::make_shared<const T>(std::move(value));
    return true;
  }
  std::shared_ptr<const T> get() const {
    std::lock_guard l(mu_);
    return value_;
  }
  bool is_set() const { return get() != nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace zanfo::util
