#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zanfo::platform {

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;
  bool centered = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;
  std::string parent;      // label of the parent window, empty for none
  std::string user_agent;  // empty: the engine's own
  // Run in the top frame at document start of every load, in order, after the
  // layer's own page-side call object.
  std::vector<std::string> init_scripts;
  bool zoom_hotkeys = false;
  // The editor's http/https loads go through the program (editor windows).
  bool intercept = false;
  // Downloads started by the page are reported to the download handler.
  bool downloads = false;
  std::optional<Icon> icon;
};

enum class EditAction { Undo, Redo, Cut, Copy, Paste, SelectAll };

using EvalDone = std::function<void(std::expected<void, std::string>)>;

// A window with its webview. Actions may be called from any thread: off the
// main thread they are posted to it. Getters read the last state the main
// thread saw, so they never block.
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;
  virtual std::string title() const = 0;
  virtual void set_title(const std::string& title) = 0;
  // The top-frame URL of the page.
  virtual std::string url() const = 0;

  // Evaluates a script in the page, fire and forget.
  void eval(const std::string& script) { evaluate(script, nullptr); }
  // Evaluates a script and calls `done` once with the outcome: nothing, or
  // the failure's text (the script threw, the page or the window is gone).
  // `done` may run on any thread, also before evaluate returns.
  virtual void evaluate(const std::string& script, EvalDone done) = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual void reload() = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void unminimize() = 0;
  virtual void maximize() = 0;
  virtual void request_attention() = 0;
  // Asks to close: raises CloseRequested, which the program may prevent.
  virtual void close() = 0;
  // Destroys the window at once (no CloseRequested).
  virtual void destroy() = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;

  // Geometry in physical pixels.
  virtual PhysicalPosition outer_position() const = 0;
  virtual PhysicalSize outer_size() const = 0;
  virtual PhysicalPosition inner_position() const = 0;
  virtual PhysicalSize inner_size() const = 0;
  virtual double scale_factor() const = 0;
  virtual void set_position(PhysicalPosition pos) = 0;
  virtual void set_size(PhysicalSize size) = 0;  // outer size
  virtual std::optional<Monitor> current_monitor() const = 0;

  virtual void edit(EditAction action) = 0;
  virtual void clear_browsing_data() = 0;
};

}  // namespace zanfo::platform
