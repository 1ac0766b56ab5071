#pragma once
// The half of a window both backends hold alike: the state the getters
// answer from, kept under a lock of its own.
#include <functional>
#include <mutex>
#include <string>

#include "platform/window.h"

namespace zanfo::platform {

// What the backend last saw of a window.
struct WindowState {
  std::string title, url;
  bool visible = false, minimized = false, maximized = false, focused = false;
  PhysicalPosition outer_pos, inner_pos;
  PhysicalSize outer_size, inner_size;
  double scale = 1.0;
};

class RecordedWindow : public Window {
 public:
  std::string title() const final { return state().title; }
  std::string url() const final { return state().url; }
  bool is_visible() const final { return state().visible; }
  bool is_minimized() const final { return state().minimized; }
  bool is_maximized() const final { return state().maximized; }
  bool is_focused() const final { return state().focused; }
  PhysicalPosition outer_position() const final { return state().outer_pos; }
  PhysicalSize outer_size() const final { return state().outer_size; }
  PhysicalPosition inner_position() const final { return state().inner_pos; }
  PhysicalSize inner_size() const final { return state().inner_size; }
  double scale_factor() const final { return state().scale; }

  WindowState state() const {
    std::lock_guard l(state_mu_);
    return state_;
  }

 protected:
  void set_state(const std::function<void(WindowState&)>& fn) {
    std::lock_guard l(state_mu_);
    fn(state_);
  }

 private:
  mutable std::mutex state_mu_;
  WindowState state_;
};

}  // namespace zanfo::platform
