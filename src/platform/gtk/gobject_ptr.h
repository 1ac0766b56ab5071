#pragma once
// Small owners for GLib values, so nothing is unreferenced by hand.
#include <glib-object.h>

#include <string>
#include <utility>

namespace zanfo::platform::gtk {

// Owns one reference of a GObject.
template <typename T>
class g_object_ptr {
 public:
  g_object_ptr() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static g_object_ptr adopt(T* p) {
    g_object_ptr r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static g_object_ptr ref(T* p) {
    g_object_ptr r;
    r.p_ = p ? static_cast<T*>(g_object_ref(p)) : nullptr;
    return r;
  }
  g_object_ptr(const g_object_ptr& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  g_object_ptr(g_object_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  g_object_ptr& operator=(g_object_ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~g_object_ptr() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { g_object_ptr().swap(*this); }
  void swap(g_object_ptr& o) noexcept { std::swap(p_, o.p_); }

 private:
  T* p_ = nullptr;
};

// Owns a GError.
class g_error_ptr {
 public:
  g_error_ptr() = default;
  g_error_ptr(const g_error_ptr&) = delete;
  g_error_ptr& operator=(const g_error_ptr&) = delete;
  ~g_error_ptr() {
    if (e_) g_error_free(e_);
  }
  GError** out() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  const GError* get() const { return e_; }
  std::string message() const { return e_ && e_->message ? e_->message : "unknown error"; }

 private:
  GError* e_ = nullptr;
};

// Owns a g_malloc'ed string.
class g_char_ptr {
 public:
  explicit g_char_ptr(char* s = nullptr) : s_(s) {}
  g_char_ptr(const g_char_ptr&) = delete;
  g_char_ptr& operator=(const g_char_ptr&) = delete;
  ~g_char_ptr() { g_free(s_); }
  const char* get() const { return s_; }
  std::string str() const { return s_ ? s_ : ""; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  char* s_;
};

// Owns one reference of a value that is released with Unref (boxed types,
// main loops, user scripts).
template <typename T, void (*Unref)(T*)>
class g_owned {
 public:
  // Takes over a reference the caller owns.
  explicit g_owned(T* p = nullptr) : p_(p) {}
  g_owned(const g_owned&) = delete;
  g_owned& operator=(const g_owned&) = delete;
  ~g_owned() { reset(); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(T* p = nullptr) {
    if (p_) Unref(p_);
    p_ = p;
  }

 private:
  T* p_;
};

using g_bytes_ptr = g_owned<GBytes, g_bytes_unref>;
using g_main_loop_ptr = g_owned<GMainLoop, g_main_loop_unref>;

}  // namespace zanfo::platform::gtk
