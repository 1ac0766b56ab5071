#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zanfo::platform {

enum class RunEventKind { Ready, ExitRequested, Exit, Reopen, Opened };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  // ExitRequested: the code of an explicit exit request; none when the last
  // window closed.
  std::optional<int> code;
  // Opened: file paths and links handed over by the system.
  std::vector<std::string> urls;
  // Reopen: whether any window is visible.
  bool has_visible_windows = false;
  // Set by the handler of ExitRequested to keep running.
  bool prevent_exit = false;
};

// WebProcessEnded: the process that ran the window's page ended (a crash, the
// memory limit); the webview shows nothing until it loads a page again.
enum class WindowEventKind {
  Moved,
  Resized,
  Focused,
  Unfocused,
  CloseRequested,
  Destroyed,
  FilesDropped,
  ScaleChanged,
  WebProcessEnded
};

enum class WebProcessEnd { Crashed, MemoryLimit, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Moved;
  std::string label;
  PhysicalPosition position;   // Moved
  PhysicalSize size;           // Resized
  double scale = 1.0;          // ScaleChanged
  std::vector<std::string> paths;  // FilesDropped
  WebProcessEnd ended = WebProcessEnd::Crashed;  // WebProcessEnded
  // Set by the handler of CloseRequested to keep the window.
  bool prevent_close = false;
};

enum class PageLoadPhase { Started, Finished };

struct PageLoadEvent {
  std::string label;
  std::string url;
  PageLoadPhase phase = PageLoadPhase::Started;
  // Finished: the main-frame load failed, or ended before its page committed.
  bool failed = false;
};

// Downloads of windows built with `downloads`. Requested: `destination` is
// the proposed path (a bare file name when the page gives only that), which
// the handler may replace. Finished: once per download, with the written
// path when known.
enum class DownloadPhase { Requested, Finished };

struct DownloadEvent {
  DownloadPhase phase = DownloadPhase::Requested;
  std::string label;
  std::string url;
  std::string destination;
  std::optional<std::string> path;  // Finished
  bool success = false;             // Finished
};

struct MenuEvent {
  std::string id;
  std::string window_label;  // the window whose menu it was, when known
};

}  // namespace zanfo::platform
