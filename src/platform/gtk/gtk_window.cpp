/*
 * Runs one GTK top-level window with a WebKit view in it, together with the channel over which its
 * page calls commands. Calls that change the window usually write the cached state first and then
 * do the widget work on the main thread, and the GTK signals later correct that cache and raise
 * events. A page message is checked against the secret of the committed document, dispatched as a
 * command, and answered back on the main thread, either in the reply or as bytes parked under a
 * ticket. That secret changes in steps: scripts with a new one are installed when the main
 * response arrives, and it becomes valid when the load commits. Destroying the widget disconnects
 * the handlers and clears the pointers the other methods test.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <utility>

#include "platform/gtk/gtk_internal.h"
#include "util/assets.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::platform::gtk {

namespace {

// Joins four 32-bit random words, each padded to eight hex digits, so the result is 32 characters
// long whatever the values: 0x2a contributes "0000002a". Hex digits also need no escaping inside
// JSON.
std::string new_secret() {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 4; ++i) s += fmt::format("{:08x}", rd());
  return s;
}

// ORs the XOR of each character pair into one byte, so a single differing bit leaves it nonzero.
// The loop does not stop at the first difference, so its length does not tell where the texts
// part; a different size returns at once. Two empty texts match, which callers have to rule out
// themselves.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Zero and negative values give 0, since converting a negative number to unsigned would wrap to a
// huge size. Others round to the nearest whole number, halves upwards: 2.5 gives 3.
std::uint32_t to_u32(double v) { return v <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(v)); }

// The getter hands over a new reference, so it is adopted without adding another. A property the
// object lacks comes back as a JavaScript undefined value, which is why callers ask absent()
// instead of testing the pointer alone.
g_object_ptr<JSCValue> prop(JSCValue* obj, const char* name) {
  return g_object_ptr<JSCValue>::adopt(jsc_value_object_get_property(obj, name));
}

// Treats undefined and null alike, so a page that sends a field as null is handled as if it had
// left the field out.
bool absent(JSCValue* v) { return !v || jsc_value_is_undefined(v) || jsc_value_is_null(v); }

// The type is tested first because jsc_value_to_string converts other values too: the number 5
// would become "5" and pass for text.
std::optional<std::string> string_of(JSCValue* v) {
  if (!v || !jsc_value_is_string(v)) return std::nullopt;
  g_char_ptr s(jsc_value_to_string(v));
  return s.str();
}

// One reply of the page's call channel. WebKit objects are only touched on
// the main thread, so the holder is moved there before it is dropped.
struct PendingReply {
  // Takes its own reference, because WebKit lends the reply just for the signal handler while a
  // command may answer long after that handler has returned.
  g_owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  // Needed to create the string value of the answer, so it has to live as long as the reply.
  g_object_ptr<JSCContext> context;
  // Weak, so that a slow command does not keep a closed window alive. It stays empty for replies
  // that carry no large bytes.
  std::weak_ptr<GtkWebWindow> window;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::weak_ptr<GtkWebWindow> w = {})
      : reply(webkit_script_message_reply_ref(r)), context(g_object_ptr<JSCContext>::ref(c)), window(std::move(w)) {}
};

// Successes and failures alike go back as one JavaScript string holding JSON, not as a rejected
// reply or an object.
void return_text(PendingReply& p, const std::string& text) {
  auto value = g_object_ptr<JSCValue>::adopt(jsc_value_new_string(p.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(p.reply.get(), value.get());
}

// Byte answers up to this size travel in the reply itself, as Base64 text:
// a fetch of the body scheme costs more than their encoding.
constexpr std::size_t INLINE_BYTES = 64 * 1024;

// Gives how many bytes the reply itself carried.
std::size_t deliver(PendingReply& p, CommandResult r) {
  // Larger bytes are parked in the window and fetched by the page over the
  // body scheme; the reply names them.
  if (r.kind == CommandResult::Kind::Bytes && r.bytes.size() > INLINE_BYTES) {
    // Both tests are needed: the object can outlive its widgets while someone still holds it, and
    // nothing parked after destruction would be fetched.
    if (auto w = p.window.lock(); w && !w->destroyed()) {
      // The ticket is put between quotes unescaped below, which works because it consists of hex
      // digits.
      std::string ticket = w->park_bytes(std::move(r.bytes));
      return_text(p, "{\"ok\":true,\"bytesAt\":\"" + ticket + "\"}");
      return 0;
    }
    // Reached with large bytes and no window to park them in. The answer becomes an ordinary
    // failure, so the page still gets a reply and the count below is 0.
    r = CommandResult::fail("the window of this call is gone");
  }
  // Read before the result is moved away. It counts the raw bytes, not their Base64 text: the
  // largest inline answer, 65536 bytes, counts as 65536 though it travels as 87384 characters.
  std::size_t carried = r.kind == CommandResult::Kind::Bytes ? r.bytes.size() : 0;
  return_text(p, answer_json(std::move(r)));
  return carried;
}

// For errors found while the message is still being handled. No window is passed, since an error
// text does not go through parking.
void reply_now(WebKitScriptMessageReply* reply, JSCContext* ctx, std::string error) {
  PendingReply p(reply, ctx);
  deliver(p, CommandResult::fail(std::move(error)));
}

// A JSON call as one text: its secret and its command name as a JSON array
// of two texts, a line feed, then the JSON text of its arguments.
struct CallText {
  std::string secret, cmd;
  // Points into the text given to split_call_text and owns nothing, so that text has to outlive
  // this struct.
  std::string_view args;
};
// The first line feed is the border: ["ab","open"], a line feed and {"x":1} give secret ab,
// command open and arguments {"x":1}. A JSON string cannot hold a raw line feed, so the head
// cannot contain one inside its texts, while later ones belong to the arguments. The arguments are
// cut off unparsed, and the secret is not judged here.
std::optional<CallText> split_call_text(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto head = util::parse_json(text.substr(0, nl));
  if (!head || !head->is_array() || head->size() != 2 || !(*head)[0].is_string() || !(*head)[1].is_string())
    return std::nullopt;
  return CallText{(*head)[0].get<std::string>(), (*head)[1].get<std::string>(), text.substr(nl + 1)};
}

// The arguments of a JSON call: an object, or null.
std::expected<Json, std::string> call_arguments(const std::string& cmd, std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(fmt::format("invalid IPC message: the arguments of {} are not JSON", cmd));
  // Null is let through and stays null; it is not turned into the empty object that a call without
  // arguments gets.
  if (!parsed->is_object() && !parsed->is_null())
    return std::unexpected(fmt::format("invalid IPC message: the arguments of {} must be an object", cmd));
  return std::move(*parsed);
}

// The pairs are applied one after another to the growing result, so a value that contains a later
// key would itself be replaced. Keys and values have to be chosen so that this does not happen.
std::string fill(std::string text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  for (const auto& [key, value] : values) text = util::replace_all(std::move(text), key, value);
  return text;
}

}  // namespace

// Bytes are written straight into the JSON text without building a JSON tree, as the Base64
// alphabet needs no escaping: the bytes "abc" give {"ok":true,"bytes64":"YWJj"}. The remaining
// kinds go through an ordered object, so "ok" comes first. The result is taken by value because
// its contents are moved out.
std::string answer_json(CommandResult r) {
  if (r.kind == CommandResult::Kind::Bytes) return "{\"ok\":true,\"bytes64\":\"" + util::base64_encode(r.bytes) + "\"}";
  // Records reach the page with their fields in their order.
  OrderedJson answer = OrderedJson::object();
  switch (r.kind) {
    case CommandResult::Kind::Value:
      answer["ok"] = true;
      answer["value"] = std::move(r.value);
      break;
    // A failure whose error is a JSON value of its own, where the default case below carries plain
    // text; the page finds both under "error".
    case CommandResult::Kind::ErrorValue:
      answer["ok"] = false;
      answer["error"] = std::move(r.value);
      break;
    default:
      answer["ok"] = false;
      answer["error"] = std::move(r.error);
      break;
  }
  return util::dump_json(answer);
}

// A ticket has the same form as a call secret, 32 random hex digits, so parked answers do not get
// predictable names.
std::string new_ticket() { return new_secret(); }

// The caller has to refuse an empty own secret first, since two empty texts count as equal here.
bool secret_matches(std::string_view given, std::string_view own) { return same_secret(given, own); }

std::vector<std::string> paths_of_uri_list(const std::string& uri_list) {
  std::vector<std::string> out;
  for (auto line : util::split(uri_list, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = util::trim(line);
    // Lower case is used for the test alone; the conversion below gets the line as it was, since
    // paths are case sensitive.
    if (line.empty() || line[0] == '#' || !util::starts_with(util::ascii_lower(line), "file:")) continue;
    char* host = nullptr;
    g_char_ptr path(g_filename_from_uri(line.c_str(), &host, nullptr));
    g_char_ptr host_owner(host);
    // A file of another machine is no local path.
    if (!path || (host && *host && std::string_view(host) != "localhost")) continue;
    out.push_back(path.str());
  }
  return out;
}

// ---------------------------------------------------------------- building

GtkWebWindow::GtkWebWindow(GtkApp& app, WindowOptions opts)
    : app_(app), loop_(app.loop()), opts_(std::move(opts)) {
  // Fills the cache before there are any widgets, so that the title and address can be read before
  // build() has run.
  set_state([this](WindowState& s) {
    s.title = opts_.title;
    s.url = opts_.url;
  });
}

// Does no widget work. The signal handlers hold this object as a raw pointer, so it has to stay
// alive until on_destroy has disconnected them.
GtkWebWindow::~GtkWebWindow() = default;

// Hands out a copy made under the lock, because a commit or a lost web process can replace the
// secret afterwards.
std::string GtkWebWindow::ipc_secret() const {
  std::lock_guard l(mu_);
  return secret_;
}

// Replaces the whole script set for the next document. With calls allowed it also draws a new
// secret, which goes into the scripts and next_secret_ but opens nothing yet: handle_message
// compares with secret_, which takes this value when the load commits.
void GtkWebWindow::install_scripts(bool with_ipc) {
  // Without this the sets would pile up from load to load, and a document that may not call would
  // still receive the earlier call scripts.
  webkit_user_content_manager_remove_all_scripts(content_.get());
  // A null allow list means all addresses, and a null world means the page's own world. Scripts
  // run in the top frame before the document's own, so embedded frames receive none of them.
  auto add = [this](const std::string& source, const char* const* allow, const char* world = nullptr) {
    auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    g_owned<WebKitUserScript, webkit_user_script_unref> s(
        world ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, allow, nullptr)
              : webkit_user_script_new(source.c_str(), frames, time, allow, nullptr));
    webkit_user_content_manager_add_script(content_.get(), s.get());
  };
  // Cleared even when no calls are allowed, so that a secret drawn for an earlier document cannot
  // be adopted by a later one.
  next_secret_.clear();
  if (with_ipc) {
    next_secret_ = new_secret();
    // Each value is quoted as JSON, so a bare placeholder in the script source turns into a
    // complete string literal and the source must not add quotes of its own.
    std::vector<std::pair<std::string_view, std::string>> names{
        {"__ZANFO_IPC_HANDLER__", util::json_quote(IPC_HANDLER)},
        {"__ZANFO_IPC_CALL__", util::json_quote(IPC_CALL_EVENT)},
        {"__ZANFO_IPC_ANSWER__", util::json_quote(IPC_ANSWER_EVENT)},
        {"__ZANFO_IPC_READY__", util::json_quote(IPC_READY_EVENT)},
        {"__ZANFO_IPC_BODIES__", util::json_quote(std::string(BODY_SCHEME) + "://localhost/")},
        {"__ZANFO_IPC_SECRET__", util::json_quote(next_secret_)}};
    std::string page(assets::asset("scripts/platform_ipc.js"));
    std::string world(assets::asset("scripts/platform_ipc_world.js"));
    if (page.empty() || world.empty()) util::log_line("[platform] the page call script is missing from the assets");
    // One half runs in the world that has the message handler, the other in the page's world. The
    // two worlds share the document but no JavaScript globals, so both are filled with the same
    // names.
    add(fill(world, names), nullptr, IPC_WORLD);
    add(fill(page, names), nullptr);

    std::vector<std::string> schemes = app_.app_schemes();
    if (!schemes.empty()) {
      std::vector<std::string> patterns;
      for (const auto& s : schemes) patterns.push_back(s + "://*/*");
      std::vector<const char*> allow;
      for (const auto& p : patterns) allow.push_back(p.c_str());
      allow.push_back(nullptr);
      Json list = schemes;
      std::string api(assets::asset("scripts/platform_app_api.js"));
      add(fill(api, {{"__ZANFO_APP_SCHEMES__", util::dump_json(list)},
                     {"__ZANFO_WINDOW_LABEL__", util::json_quote(opts_.label)}}),
          allow.data());
      for (const auto& s : app_.app_scripts()) add(s, allow.data());
    }
  }
  // These go into top-frame documents of any address, whether or not the document may make calls.
  for (const auto& s : opts_.init_scripts) add(s, nullptr);
}

// The script is captured by copy because it may run later. There is no callback, so neither its
// result nor an error in it is reported.
void GtkWebWindow::eval_in_ipc_world(const std::string& script) {
  on_main([script](GtkWebWindow& w) {
    webkit_web_view_evaluate_javascript(w.view_, script.c_str(), -1, IPC_WORLD, nullptr, nullptr, nullptr, nullptr);
  });
}

// Must run on the main thread. The order counts: the content manager gets its handler and scripts
// before the view is made from it, and the signals are connected before the first load starts, so
// that its events are not missed. On failure window_ is null and an error text is returned.
std::expected<void, std::string> GtkWebWindow::build(WebKitWebContext* context) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return std::unexpected(std::string("GTK could not create a window"));
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, opts_.title.c_str());
  int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  LogicalSize size = opts_.inner_size.value_or(LogicalSize{800, 600});
  // Sizes are logical pixels here. A size such as 0.2 rounds to 0 and is raised to 1.
  gtk_window_set_default_size(win, std::max(1L, std::lround(size.width)), std::max(1L, std::lround(size.height)));
  // GTK reads just the fields whose flag is set in hints, so with one limit given the zeros of the
  // other have no effect.
  if (opts_.min_size || opts_.max_size) {
    GdkGeometry g{};
    int hints = 0;
    if (opts_.min_size) {
      g.min_width = static_cast<int>(std::lround(opts_.min_size->width));
      g.min_height = static_cast<int>(std::lround(opts_.min_size->height));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (opts_.max_size) {
      g.max_width = static_cast<int>(std::lround(opts_.max_size->width));
      g.max_height = static_cast<int>(std::lround(opts_.max_size->height));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(hints));
  }
  // An explicit position wins over centring; with neither, the placement is left to the window
  // manager.
  if (opts_.position) {
    gtk_window_move(win, static_cast<int>(std::lround(opts_.position->x)),
                    static_cast<int>(std::lround(opts_.position->y)));
  } else if (opts_.centered) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(win, opts_.resizable);
  gtk_window_set_decorated(win, opts_.decorations);
  gtk_window_set_keep_above(win, opts_.always_on_top);
  if (!opts_.focused) gtk_window_set_focus_on_map(win, FALSE);
  // A parent label that is not found is passed over: the window then opens without a parent
  // instead of failing.
  if (!opts_.parent.empty()) {
    if (auto parent = app_.find(opts_.parent); parent && parent->window_)
      gtk_window_set_transient_for(win, GTK_WINDOW(parent->window_));
  }
  // The pixel buffer must hold four bytes for each pixel, 4096 for a 32 by 32 icon, or GdkPixbuf
  // would read past its end. The product is computed in size_t so it does not overflow 32 bits. An
  // icon that fails the test is skipped.
  if (opts_.icon && opts_.icon->width > 0 && opts_.icon->height > 0 &&
      opts_.icon->rgba.size() >= std::size_t{opts_.icon->width} * opts_.icon->height * 4) {
    // g_bytes_new copies the pixels, so the pixbuf does not depend on the options afterwards.
    g_bytes_ptr bytes(g_bytes_new(opts_.icon->rgba.data(), opts_.icon->rgba.size()));
    auto pixbuf = g_object_ptr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(opts_.icon->width),
        static_cast<int>(opts_.icon->height), static_cast<int>(opts_.icon->width * 4)));
    gtk_window_set_icon(win, pixbuf.get());
  }
  if (!opts_.minimizable || !opts_.maximizable) {
    // The functions belong to the GDK window, which does not exist until the widget is realized,
    // so they are set from that signal and not here.
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       auto* me = static_cast<GtkWebWindow*>(self);
                       int off = 0;
                       if (!me->opts_.minimizable) off |= GDK_FUNC_MINIMIZE;
                       if (!me->opts_.maximizable) off |= GDK_FUNC_MAXIMIZE;
                       // With GDK_FUNC_ALL the other bits name what is taken away.
                       gdk_window_set_functions(gtk_widget_get_window(w),
                                                static_cast<GdkWMFunction>(GDK_FUNC_ALL | off));
                     }),
                     this);
  }

  content_ = g_object_ptr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Only the channel's own world sees the handler: no frame's page code can post to it.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), IPC_HANDLER, IPC_WORLD)) {
    // The destroy signal is not connected yet, so on_destroy does not run for this window and the
    // pointer has to be cleared by hand.
    gtk_widget_destroy(window_);
    window_ = nullptr;
    return std::unexpected(std::string("the page call channel could not be registered"));
  }
  // The part after the double colon restricts the signal to messages for this one handler name.
  message_handler_ =
      g_signal_connect(content_.get(), (std::string("script-message-with-reply-received::") + IPC_HANDLER).c_str(),
                       G_CALLBACK(on_message), this);
  // Chosen by the address asked for. The start of the load takes the call scripts out again, and
  // the response decision picks the set by the address that really answers.
  install_scripts(app_.page_trusted(opts_.label, opts_.url));

  auto settings = g_object_ptr<WebKitSettings>::adopt(webkit_settings_new());
  if (!opts_.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), opts_.user_agent.c_str());
  // A document brought back from the page cache would hold a secret that
  // ended with it: going back loads the page anew.
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_.get(), "settings", settings.get(), nullptr));
  // The label is attached as a copy that GLib frees with the widget, so code that has just the
  // widget can find the window it belongs to.
  g_object_set_data_full(G_OBJECT(view_), "zanfo-label", g_strdup(opts_.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(window_), "zanfo-label", g_strdup(opts_.label.c_str()), g_free);
  // A window that cannot be resized takes its child's request, not the
  // default size: the webview asks for the inner size itself.
  if (!opts_.resizable && opts_.inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(view_), std::max(1L, std::lround(opts_.inner_size->width)),
                                std::max(1L, std::lround(opts_.inner_size->height)));
  // A box, so that a menu bar can go above the page.
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end with expand and fill: the view takes all the room left over, and whatever
  // is later packed from the start lies above it.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_widget_show(box_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  // The keys are caught on the window, whose handlers run before the key is passed on to the
  // focused view, so a zoom key does not reach the page.
  if (opts_.zoom_hotkeys) {
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(on_scroll), this);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

  // What the window will be, until the toolkit tells otherwise.
  set_state([&](WindowState& s) {
    s.scale = scale;
    // The cache holds physical pixels: 800 by 600 at scale 2 is stored as 1600 by 1200. The frame
    // is not known yet, so outer and inner start equal.
    s.inner_size = {to_u32(size.width * scale), to_u32(size.height * scale)};
    s.outer_size = s.inner_size;
    if (opts_.position) {
      s.outer_pos = {static_cast<std::int32_t>(std::lround(opts_.position->x * scale)),
                     static_cast<std::int32_t>(std::lround(opts_.position->y * scale))};
    } else if (auto mon = opts_.centered ? app_.primary_monitor() : std::nullopt) {
      // Half of the space left over in the work area: 1920 wide with a 1600 wide window gives an
      // offset of 160. The sizes are unsigned, so the min keeps a window larger than the screen at
      // offset 0 instead of letting the difference wrap.
      s.outer_pos = {mon->work_position.x + static_cast<std::int32_t>(
                                                (mon->work_size.width - std::min(s.outer_size.width, mon->work_size.width)) / 2),
                     mon->work_position.y + static_cast<std::int32_t>(
                                                (mon->work_size.height - std::min(s.outer_size.height, mon->work_size.height)) / 2)};
    }
    s.inner_pos = s.outer_pos;
    s.visible = opts_.visible;
    s.focused = opts_.visible && opts_.focused;
  });

  // The load starts even for a window that is not shown, so its page can be ready by the time
  // show() is called.
  webkit_web_view_load_uri(view_, opts_.url.empty() ? "about:blank" : opts_.url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (opts_.visible) gtk_widget_show(window_);
  return {};
}

// ---------------------------------------------------------------- state

void GtkWebWindow::read_geometry() {
  if (!window_) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  // Before the widget is realized there is nothing to measure, and the cached estimates stay as
  // they are.
  if (!gw) return;
  int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  GdkRectangle frame;
  // The frame extents include the window manager's decorations, while the origin and size read
  // next are those of the content. GDK reports logical pixels, so each value is multiplied by the
  // scale before it is cached.
  gdk_window_get_frame_extents(gw, &frame);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
  set_state([&](WindowState& s) {
    s.scale = scale;
    s.outer_pos = {frame.x * scale, frame.y * scale};
    s.outer_size = {static_cast<std::uint32_t>(std::max(0, frame.width * scale)),
                    static_cast<std::uint32_t>(std::max(0, frame.height * scale))};
    s.inner_pos = {ox * scale, oy * scale};
    s.inner_size = {static_cast<std::uint32_t>(std::max(0, w * scale)),
                    static_cast<std::uint32_t>(std::max(0, h * scale))};
  });
}

// On the main thread the work runs before this returns, elsewhere it is posted. The test for a
// live window is made when the work runs, since the window can go in between; the function is then
// dropped without being called, and EvalAnswer relies on that drop. The weak pointer keeps a
// queued action from prolonging the window's life.
void GtkWebWindow::on_main(std::function<void(GtkWebWindow&)> fn) {
  if (loop_->is_main_thread()) {
    if (!destroyed_ && window_) fn(*this);
    return;
  }
  std::weak_ptr<GtkWebWindow> weak = weak_from_this();
  loop_->post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock(); self && !self->destroyed_ && self->window_) fn(*self);
  });
}

// Goes by the top-left corner of the frame. Left and top edges belong to a monitor, right and
// bottom edges do not: with two 1920 wide monitors side by side, x 1919 is on the first and 1920
// on the second. A corner outside all of them gives the primary monitor.
std::optional<Monitor> GtkWebWindow::current_monitor() const {
  PhysicalPosition p = outer_position();
  for (const auto& m : app_.monitors()) {
    if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + static_cast<std::int32_t>(m.size.width) &&
        p.y < m.position.y + static_cast<std::int32_t>(m.size.height))
      return m;
  }
  return app_.primary_monitor();
}

// ---------------------------------------------------------------- actions

void GtkWebWindow::set_title(const std::string& t) {
  // Cached on the calling thread right away, so a caller that reads the title back sees the new
  // one even if the widget follows later.
  set_state([&](WindowState& s) { s.title = t; });
  on_main([t](GtkWebWindow& w) { gtk_window_set_title(GTK_WINDOW(w.window_), t.c_str()); });
}

namespace {

// Answers once: with WebKit's outcome, or, when the closure that would have
// evaluated is dropped (window gone, loop ended), with that failure.
struct EvalAnswer {
  // Doubles as the flag for whether an answer is still owed: an empty callback means it was given
  // or handed on.
  EvalDone done;
  ~EvalAnswer() {
    if (done) done(std::unexpected(std::string("the window is gone")));
  }
  void answer(std::expected<void, std::string> outcome) {
    // Emptied before the call, so the destructor does not answer a second time.
    auto d = std::exchange(done, nullptr);
    if (d) d(std::move(outcome));
  }
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the object evaluate() released to WebKit. The window itself is not touched here, so
  // it may be gone by now.
  std::unique_ptr<EvalAnswer> answer(static_cast<EvalAnswer*>(data));
  g_error_ptr error;
  // The value returned is owned by this function and is released unread: the caller learns whether
  // the script ran, not what it gave.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out());
  if (value) g_object_unref(value);
  // A result that cannot be handed back (a promise, a DOM node) still means the script ran.
  if (error && !g_error_matches(error.get(), WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT))
    answer->answer(std::unexpected(error.message()));
  else
    answer->answer({});
}

}  // namespace

void GtkWebWindow::evaluate(const std::string& script, EvalDone done) {
  // Without a callback WebKit is not asked for the outcome, so script errors go unreported on this
  // path.
  if (!done) {
    on_main([script](GtkWebWindow& w) {
      webkit_web_view_evaluate_javascript(w.view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    return;
  }
  // Shared because std::function copies its closure: with the answer held by value, the destructor
  // of each copy would report a failure.
  auto answer = std::make_shared<EvalAnswer>();
  answer->done = std::move(done);
  on_main([script, answer](GtkWebWindow& w) {
    // The callback moves into an object that WebKit's completion owns. That empties the shared
    // one, so dropping the closure afterwards reports nothing.
    auto* own = new EvalAnswer{std::exchange(answer->done, nullptr)};
    webkit_web_view_evaluate_javascript(w.view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, own);
  });
}

void GtkWebWindow::navigate(const std::string& u) {
  // on_load_changed falls back on this address when a load begins before the view knows its own,
  // so it has to be stored before the load is asked for.
  set_state([&](WindowState& s) { s.url = u; });
  on_main([u](GtkWebWindow& w) { webkit_web_view_load_uri(w.view_, u.c_str()); });
}

void GtkWebWindow::reload() {
  on_main([](GtkWebWindow& w) { webkit_web_view_reload(w.view_); });
}

void GtkWebWindow::show() {
  set_state([](WindowState& s) { s.visible = true; });
  on_main([](GtkWebWindow& w) { gtk_widget_show(w.window_); });
}

void GtkWebWindow::hide() {
  set_state([](WindowState& s) {
    // Focus is cleared with visibility, so a focus-out signal that follows finds it already false
    // and raises no second change.
    s.visible = false;
    s.focused = false;
  });
  on_main([](GtkWebWindow& w) { gtk_widget_hide(w.window_); });
}

void GtkWebWindow::set_focus() {
  on_main([](GtkWebWindow& w) {
    // Presenting a hidden window would show it, so this does nothing until the window is visible.
    // The focus flag is not written in advance either: on_focus_in sets it and needs the old value
    // to decide on the event.
    if (!gtk_widget_get_visible(w.window_)) return;
    gtk_window_present(GTK_WINDOW(w.window_));
    gtk_widget_grab_focus(GTK_WIDGET(w.view_));
  });
}

void GtkWebWindow::unminimize() {
  set_state([](WindowState& s) { s.minimized = false; });
  on_main([](GtkWebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

void GtkWebWindow::maximize() {
  set_state([](WindowState& s) { s.maximized = true; });
  on_main([](GtkWebWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window_)); });
}

void GtkWebWindow::request_attention() {
  on_main([](GtkWebWindow& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window_), TRUE); });
}

void GtkWebWindow::hide_from_taskbar(bool hide) {
  on_main([hide](GtkWebWindow& w) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window_), hide);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window_), hide);
  });
}

void GtkWebWindow::close() {
  std::weak_ptr<GtkWebWindow> weak = weak_from_this();
  // Posted even from the main thread, so the listeners of the close event run after the caller has
  // returned. A listener can refuse through prevent_close, just as with the window manager's close
  // button in on_delete.
  loop_->post([weak] {
    auto self = weak.lock();
    if (!self || self->destroyed_) return;
    WindowEvent ev{.kind = WindowEventKind::CloseRequested, .label = self->opts_.label};
    self->app_.raise_window_event(ev);
    if (!ev.prevent_close) self->destroy();
  });
}

void GtkWebWindow::destroy() {
  // Skips the close event, so nobody can refuse. GTK emits its destroy signal from here, and
  // on_destroy does the cleaning up.
  on_main([](GtkWebWindow& w) { gtk_widget_destroy(w.window_); });
}

void GtkWebWindow::set_position(PhysicalPosition p) {
  WindowState s = state();
  double scale = s.scale > 0 ? s.scale : 1.0;
  set_state([&](WindowState& st) {
    // Keeps the distance between frame and content. With outer (100,100) and inner (104,130),
    // moving to (300,200) puts the content at (304,230) until GTK reports the real place.
    PhysicalPosition d{st.inner_pos.x - st.outer_pos.x, st.inner_pos.y - st.outer_pos.y};
    st.outer_pos = p;
    st.inner_pos = {p.x + d.x, p.y + d.y};
  });
  // With the default gravity the frame's top-left corner goes there.
  on_main([p, scale](GtkWebWindow& w) {
    // GTK takes logical pixels: x 300 at scale 2 becomes 150.
    gtk_window_move(GTK_WINDOW(w.window_), static_cast<int>(std::lround(p.x / scale)),
                    static_cast<int>(std::lround(p.y / scale)));
  });
}

void GtkWebWindow::set_size(PhysicalSize size) {
  std::uint32_t fw = 0, fh = 0;
  double scale = 1.0;
  set_state([&](WindowState& st) {
    // The frame is measured before the sizes are overwritten. With outer 816 by 639 and inner 800
    // by 600 it is 16 by 39, so asking for 1016 by 839 leaves 1000 by 800 for the content. The
    // comparisons keep the unsigned differences from wrapping when the size asked for is smaller
    // than the frame.
    fw = st.outer_size.width > st.inner_size.width ? st.outer_size.width - st.inner_size.width : 0;
    fh = st.outer_size.height > st.inner_size.height ? st.outer_size.height - st.inner_size.height : 0;
    scale = st.scale > 0 ? st.scale : 1.0;
    st.outer_size = size;
    st.inner_size = {size.width > fw ? size.width - fw : 0, size.height > fh ? size.height - fh : 0};
  });
  // The toolkit sizes the content; the frame comes on top.
  std::uint32_t iw = size.width > fw ? size.width - fw : 0, ih = size.height > fh ? size.height - fh : 0;
  on_main([iw, ih, scale](GtkWebWindow& w) {
    // gtk_window_resize refuses sizes below 1, which a request no larger than the frame would
    // otherwise produce.
    int width = std::max(1, static_cast<int>(std::lround(iw / scale)));
    int height = std::max(1, static_cast<int>(std::lround(ih / scale)));
    // A window that cannot be resized keeps its default size and its
    // webview's request: both follow, or it would stay at its first size.
    if (!w.opts_.resizable) {
      if (w.view_) gtk_widget_set_size_request(GTK_WIDGET(w.view_), width, height);
      gtk_window_set_default_size(GTK_WINDOW(w.window_), width, height);
    }
    gtk_window_resize(GTK_WINDOW(w.window_), width, height);
  });
}

void GtkWebWindow::edit(EditAction a) {
  // The commands are string constants, so capturing the bare pointer holds even when the closure
  // runs later.
  const char* cmd = WEBKIT_EDITING_COMMAND_COPY;
  switch (a) {
    case EditAction::Undo: cmd = WEBKIT_EDITING_COMMAND_UNDO; break;
    case EditAction::Redo: cmd = WEBKIT_EDITING_COMMAND_REDO; break;
    case EditAction::Cut: cmd = WEBKIT_EDITING_COMMAND_CUT; break;
    case EditAction::Copy: cmd = WEBKIT_EDITING_COMMAND_COPY; break;
    case EditAction::Paste: cmd = WEBKIT_EDITING_COMMAND_PASTE; break;
    case EditAction::SelectAll: cmd = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
  }
  on_main([cmd](GtkWebWindow& w) { webkit_web_view_execute_editing_command(w.view_, cmd); });
}

void GtkWebWindow::clear_browsing_data() {
  on_main([](GtkWebWindow& w) {
    // A time span of 0 covers data of any age. No callback is given, so the clearing may still be
    // going on when this returns.
    if (WebKitWebsiteDataManager* m = webkit_web_view_get_website_data_manager(w.view_))
      webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  });
}

// ---------------------------------------------------------------- page calls

void GtkWebWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Borrowed from the value; PendingReply takes its own reference where the reply has to outlast
  // this call.
  JSCContext* ctx = jsc_value_get_context(value);
  std::optional<std::string> cmd;
  std::optional<std::string> secret;
  // A JSON call comes as one text (see split_call_text); the others as
  // objects.
  std::optional<std::string> text = string_of(value);
  std::string_view args_text;
  if (text) {
    // A text that does not split leaves the secret unset and is turned away by the check below.
    if (auto call = split_call_text(*text)) {
      secret = std::move(call->secret);
      cmd = std::move(call->cmd);
      args_text = call->args;
    }
  } else if (jsc_value_is_object(value)) {
    cmd = string_of(prop(value, "cmd").get());
    secret = string_of(prop(value, "s").get());
  }
  // Only the top frame's call object knows the secret: any other frame is
  // refused as if it had no capability.
  std::string own = ipc_secret();
  // An empty own secret means that the current document may make no calls. It is tested by itself
  // because an empty secret in the message would otherwise match. This comes before the arguments
  // are parsed or parked bytes are taken, so a refused message causes neither.
  if (!secret || own.empty() || !same_secret(*secret, own)) {
    reply_now(reply, ctx,
              cmd && !cmd->empty() ? fmt::format("Command {} not allowed by ACL", *cmd)
                                   : std::string("IPC message refused: it does not come from the page's top frame"));
    return;
  }
  if (!cmd || cmd->empty()) {
    reply_now(reply, ctx, "invalid IPC message: it names no command");
    return;
  }
  // The label and page address come from the window's own records, not from the message, so a page
  // cannot name another origin for itself. The empty object stays as the arguments when the call
  // brings none.
  CommandRequest req{.name = *cmd, .window_label = opts_.label, .page_url = committed_uri_, .args = Json::object()};
  auto body = text ? g_object_ptr<JSCValue>() : prop(value, "body64");
  if (text) {
    auto args = call_arguments(*cmd, args_text);
    if (!args) return reply_now(reply, ctx, args.error());
    req.args = std::move(*args);
  } else if (auto ticket = prop(value, "bytesOf"); !absent(ticket.get())) {
    // A page that cannot fetch from the body scheme takes parked bytes here.
    auto name = string_of(ticket.get());
    // Taking removes the bytes, so a second request for the same ticket gets the failure below.
    auto bytes = name ? take_parked(*name) : std::nullopt;
    PendingReply p(reply, ctx);
    if (!bytes) {
      return_text(p, answer_json(CommandResult::fail(fmt::format("the bytes of the answer to {} are gone", *cmd))));
      return;
    }
    std::size_t moved = bytes->size();
    // Goes round deliver() on purpose of the path: that would park anything over 64 KiB again and
    // answer with yet another ticket.
    return_text(p, answer_json(CommandResult::ok_bytes(std::move(*bytes))));
    note_moved(moved);
    return;
  } else if (!absent(body.get())) {
    auto text = string_of(body.get());
    auto bytes = text ? util::base64_decode(*text) : std::nullopt;
    if (!bytes) {
      reply_now(reply, ctx, fmt::format("invalid IPC message: the body of {} is not Base64 bytes", *cmd));
      return;
    }
    req.raw_body = std::move(*bytes);
    // A call with raw bytes has no JSON arguments; null sets it apart from a call with an empty
    // object.
    req.args = nullptr;
    auto headers = prop(value, "headers");
    if (!absent(headers.get())) {
      // Arrays are objects in JavaScript too, so they have to be excluded separately.
      if (!jsc_value_is_object(headers.get()) || jsc_value_is_array(headers.get())) {
        reply_now(reply, ctx, fmt::format("invalid IPC message: the headers of {} are not an object", *cmd));
        return;
      }
      // The name list must be freed on the error path as well, so a bad header just sets the flag,
      // and the refusal is sent after the list is released.
      gchar** names = jsc_value_object_enumerate_properties(headers.get());
      bool ok = true;
      for (gchar** n = names; n && *n; ++n) {
        auto v = string_of(prop(headers.get(), *n).get());
        if (!v) {
          ok = false;
          break;
        }
        req.headers[*n] = *v;
      }
      g_strfreev(names);
      if (!ok) {
        reply_now(reply, ctx, fmt::format("invalid IPC message: the headers of {} must be strings", *cmd));
        return;
      }
    }
  } else if (auto args = prop(value, "args"); !absent(args.get())) {
    // In an object message the arguments are still JSON text inside a string; a plain JavaScript
    // object here is refused.
    auto given = string_of(args.get());
    if (!given) {
      reply_now(reply, ctx, fmt::format("invalid IPC message: the arguments of {} are not JSON text", *cmd));
      return;
    }
    auto parsed = call_arguments(*cmd, *given);
    if (!parsed) return reply_now(reply, ctx, parsed.error());
    req.args = std::move(*parsed);
  }

  auto pending = std::make_shared<PendingReply>(reply, ctx, weak_from_this());
  // The responder may be kept after the window has gone, so it holds the loop itself instead of
  // reaching it through the window.
  std::shared_ptr<MainLoop> loop = loop_;
  // The body size is read now, because the responder gets no access to the request later. The
  // pending reply is moved out on use, so a responder is good for one answer.
  Responder responder([pending, loop, sent = req.raw_body ? req.raw_body->size() : 0](CommandResult r) mutable {
    finish_on_main(*loop, std::move(pending), [r = std::move(r), sent](PendingReply& p) mutable {
      // Parked byte answers count when the page fetches them.
      auto w = p.window.lock();
      // Adds the raw body that came in to the bytes the reply carried out. The window is locked
      // beforehand and stays alive until the count is noted.
      std::size_t moved = sent + deliver(p, std::move(r));
      if (w) w->note_moved(moved);
    });
  });
  app_.dispatch_command(req, std::move(responder));
}

std::string GtkWebWindow::park_bytes(std::string bytes) {
  // The map has no lock, so parking and taking both belong on the main thread. Entries leave by
  // being fetched, by the next commit or by destruction of the window.
  std::string ticket = new_ticket();
  parked_[ticket] = std::move(bytes);
  return ticket;
}

std::optional<std::string> GtkWebWindow::take_parked(const std::string& ticket) {
  auto it = parked_.find(ticket);
  if (it == parked_.end()) return std::nullopt;
  std::string out = std::move(it->second);
  parked_.erase(it);
  return out;
}

namespace {
// Calls that moved this much leave buffers the script heap would keep for a
// long while; the collection waits until the page has let go of them.
constexpr std::size_t COLLECT_AFTER_BYTES = std::size_t{4} << 20;
constexpr guint COLLECT_DELAY_MS = 300;
constexpr const char* COLLECT_MESSAGE = "zanfo-collect";
}  // namespace

// Answers of 3 and 2 MiB reach 5 MiB, so the count returns to 0 and two collections become due.
// The first runs once 300 ms pass without another call; the next call, even one of 0 bytes, starts
// the timer for the second. After that, small calls return early until 4 MiB have moved again.
void GtkWebWindow::note_moved(std::size_t bytes) {
  if (destroyed_ || !view_) return;
  moved_ += bytes;
  if (moved_ >= COLLECT_AFTER_BYTES) {
    moved_ = 0;
    // Once the calls go quiet, and again once the page's next call does: a
    // page still working on the bytes answers its call only when done.
    collects_due_ = 2;
  } else if (collects_due_ == 0) {
    return;
  }
  // Restarting the timer on each call is what makes it wait for a quiet moment instead of firing
  // in the middle of a series.
  if (collect_timer_) g_source_remove(collect_timer_);
  collect_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, COLLECT_DELAY_MS,
      [](gpointer data) -> gboolean {
        // The timer owns a weak pointer on the heap, so it does not keep the window alive. GLib
        // calls the deleter below both when the timer has fired and when it is removed early.
        auto w = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
        if (!w) return G_SOURCE_REMOVE;
        // The source ends with this call, so its id is forgotten first: removing it later would
        // name a source that no longer exists.
        w->collect_timer_ = 0;
        if (w->collects_due_ > 0) --w->collects_due_;
        // The web-process extension answers it; a page without one ignores it.
        if (!w->destroyed_ && w->view_)
          webkit_web_view_send_message_to_page(w->view_, webkit_user_message_new(COLLECT_MESSAGE, nullptr), nullptr,
                                               nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<GtkWebWindow>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); });
}

// ---------------------------------------------------------------- signals

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (w->destroyed_) return FALSE;
  // Handling a command can lead to the window being destroyed and released; this reference keeps
  // the object valid until the handler returns.
  auto keep = w->shared_from_this();
  w->handle_message(value, reply);
  return TRUE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  auto keep = w->shared_from_this();
  WindowEvent ev{.kind = WindowEventKind::CloseRequested, .label = w->opts_.label};
  w->app_.raise_window_event(ev);
  // TRUE stops GTK and keeps the window. FALSE lets the default handler destroy it, which leads to
  // on_destroy.
  return ev.prevent_close ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  auto keep = w->shared_from_this();
  // The flag is set before anything is taken down, so queued work and late answers see it, and a
  // repeated destroy signal does nothing more.
  if (w->destroyed_.exchange(true)) return;
  // Nothing of ours may run once the widgets go.
  if (w->content_) g_signal_handlers_disconnect_by_data(w->content_.get(), w);
  if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
  if (w->window_) g_signal_handlers_disconnect_by_data(w->window_, w);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->parked_.clear();
  // Removing the timer also frees the weak pointer it owns.
  if (w->collect_timer_) g_source_remove(std::exchange(w->collect_timer_, 0));
  w->set_state([](WindowState& s) {
    s.visible = false;
    s.focused = false;
  });
  // Comes last, when the state is final, since the app may let go of its reference here; the local
  // one holds the object until the return.
  w->app_.window_destroyed(w->opts_.label);
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->read_geometry();
  WindowState after = w->state();
  // Compared with what the toolkit said last, not with the cached state,
  // which already holds what was asked for.
  bool moved = !w->seen_pos_ || !(*w->seen_pos_ == after.outer_pos);
  bool resized = !w->seen_size_ || !(*w->seen_size_ == after.inner_size);
  // The first report serves as the baseline and raises no event, because there is no earlier one
  // to compare it with.
  bool first = !w->seen_pos_;
  w->seen_pos_ = after.outer_pos;
  w->seen_size_ = after.inner_size;
  if (first) return FALSE;
  if (moved) {
    WindowEvent ev{.kind = WindowEventKind::Moved, .label = w->opts_.label, .position = after.outer_pos};
    w->app_.raise_window_event(ev);
  }
  if (resized) {
    WindowEvent ev{.kind = WindowEventKind::Resized, .label = w->opts_.label, .size = after.inner_size};
    w->app_.raise_window_event(ev);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->set_state([e](WindowState& s) {
    // Replaces what maximize() and unminimize() had written in advance with what the window
    // manager really did.
    s.minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  });
  return FALSE;
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  // Read before it is overwritten, so that repeated focus signals do not raise the event again.
  bool was = w->state().focused;
  w->set_state([](WindowState& s) { s.focused = true; });
  // Ends the hint request_attention() set, as the user has now come to the window.
  gtk_window_set_urgency_hint(GTK_WINDOW(w->window_), FALSE);
  if (!was) {
    WindowEvent ev{.kind = WindowEventKind::Focused, .label = w->opts_.label};
    w->app_.raise_window_event(ev);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  bool was = w->state().focused;
  w->set_state([](WindowState& s) { s.focused = false; });
  if (was) {
    WindowEvent ev{.kind = WindowEventKind::Unfocused, .label = w->opts_.label};
    w->app_.raise_window_event(ev);
  }
  return FALSE;
}

void GtkWebWindow::on_scale_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  // Read again first, so the event carries the new scale and listeners find sizes that fit it.
  w->read_geometry();
  WindowEvent ev{.kind = WindowEventKind::ScaleChanged, .label = w->opts_.label, .scale = w->state().scale};
  w->app_.raise_window_event(ev);
}

namespace {
// Steps multiply, so zooming in and out cancel each other: 1.0, 1.1, 1.21 and back. Results stay
// between 0.25 and 5.0: from 4.8 a step in gives 5.28 and is held at 5.0. Direction 0 returns to
// 1.0.
void zoom_by(WebKitWebView* view, int direction) {
  double z = webkit_web_view_get_zoom_level(view);
  if (direction == 0)
    z = 1.0;
  else
    z = std::clamp(direction > 0 ? z * 1.1 : z / 1.1, 0.25, 5.0);
  webkit_web_view_set_zoom_level(view, z);
}
}  // namespace

gboolean GtkWebWindow::on_key_press(GtkWidget*, GdkEventKey* e, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (!(e->state & GDK_CONTROL_MASK) || !w->view_) return FALSE;
  switch (e->keyval) {
    case GDK_KEY_plus:
    // On many layouts plus is the shifted equals key, so Control with that key zooms in without
    // Shift.
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add: zoom_by(w->view_, 1); return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract: zoom_by(w->view_, -1); return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: zoom_by(w->view_, 0); return TRUE;
    default: return FALSE;
  }
}

gboolean GtkWebWindow::on_scroll(GtkWidget*, GdkEventScroll* e, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (!(e->state & GDK_CONTROL_MASK) || !w->view_) return FALSE;
  if (e->direction == GDK_SCROLL_UP || (e->direction == GDK_SCROLL_SMOOTH && e->delta_y < 0))
    zoom_by(w->view_, 1);
  else if (e->direction == GDK_SCROLL_DOWN || (e->direction == GDK_SCROLL_SMOOTH && e->delta_y > 0))
    zoom_by(w->view_, -1);
  // Also returned for a smooth event without vertical movement: while Control is held, the page
  // does not scroll.
  return TRUE;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  const char* u = webkit_web_view_get_uri(view);
  std::string uri = u ? u : "";
  // A load that replaces one not yet started can begin before the view knows
  // its address: it is the one last asked for.
  if (uri.empty()) uri = w->state().url;
  w->set_state([&](WindowState& s) { s.url = uri; });
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Until its answer is seen, the next document gets no call object.
      w->install_scripts(false);
      // While this is set, on_uri_changed leaves committed_uri_ alone: the view already names the
      // new address, but the old document is still running.
      w->provisional_ = true;
      w->load_committed_ = false;
      w->load_failed_ = false;
      w->app_.raise_page_load(PageLoadEvent{w->opts_.label, uri, PageLoadPhase::Started});
      break;
    case WEBKIT_LOAD_COMMITTED:
      w->provisional_ = false;
      w->load_committed_ = true;
      w->committed_uri_ = uri;
      {
        // The secret of the document that is left stops working now.
        bool trusted = w->app_.page_trusted(w->opts_.label, uri);
        std::lock_guard l(w->mu_);
        w->secret_ = trusted ? w->next_secret_ : std::string();
      }
      // Bytes parked for the document that is left are never fetched.
      w->parked_.clear();
      break;
    case WEBKIT_LOAD_FINISHED:
      // The committed flag is used beside the failure flag, so a load that ended before any
      // document arrived is reported as failed too.
      w->provisional_ = false;
      // A failed load still finishes, on the address it could not load.
      w->app_.raise_page_load(
          PageLoadEvent{w->opts_.label, uri, PageLoadPhase::Finished, w->load_failed_ || !w->load_committed_});
      break;
    // A redirect needs no more than the cached address updated above.
    default: break;
  }
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  // Responses for embedded frames and for other resources must not pass: each would replace the
  // scripts and draw a new secret in the middle of a load.
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  // The scripts of the document this answer becomes: the web process has
  // them before the document starts, as they go ahead of the decision.
  auto* w = static_cast<GtkWebWindow*>(self);
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Trust is judged by the address of the request that was answered; without an address the
  // document gets no call scripts. Returning FALSE afterwards leaves the decision itself to
  // WebKit.
  w->install_scripts(uri && w->app_.page_trusted(w->opts_.label, uri));
  return FALSE;
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
  // Read and reported when the load finishes, and reset when the next one starts.
  static_cast<GtkWebWindow*>(self)->load_failed_ = true;
  // Handled: WebKit's own error page would commit later on the failed
  // address, as if that had loaded (WKWebView shows none either).
  return TRUE;
}

void GtkWebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                             gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (w->destroyed_) return;
  w->provisional_ = false;
  {
    std::lock_guard l(w->mu_);
    // The document that held this secret ended with its process, so calls are refused until
    // another load commits.
    w->secret_.clear();
  }
  WindowEvent ev{.kind = WindowEventKind::WebProcessEnded, .label = w->opts_.label};
  ev.ended = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? WebProcessEnd::Crashed
             : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? WebProcessEnd::MemoryLimit
                                                                  : WebProcessEnd::Other;
  w->app_.raise_window_event(ev);
}

void GtkWebWindow::on_uri_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (!w->view_) return;
  const char* u = webkit_web_view_get_uri(w->view_);
  std::string uri = u ? u : "";
  w->set_state([&](WindowState& s) { s.url = uri; });
  // Outside a load this is a move inside the same document (history API,
  // fragment): the running document's URL changes with it.
  if (!w->provisional_) w->committed_uri_ = uri;
}

void GtkWebWindow::handle_uri_drop(const std::string& uri_list) {
  auto paths = paths_of_uri_list(uri_list);
  // No event is raised for an empty list, so listeners can count on at least one path.
  if (paths.empty()) return;
  WindowEvent ev{.kind = WindowEventKind::FilesDropped, .label = opts_.label, .paths = std::move(paths)};
  app_.raise_window_event(ev);
}

void GtkWebWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                                         guint, guint time, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  // Data that holds no addresses, such as dragged text, is left to WebKit.
  if (!uris) return;
  std::string list;
  // Joined back into the one-address-a-line form, so that drops go through the same parser and
  // host rules as any other address list.
  for (gchar** u = uris; *u; ++u) list += std::string(*u) + "\n";
  g_strfreev(uris);
  // A drop without a local file, for example a link from a web page, stays with WebKit as well.
  if (paths_of_uri_list(list).empty()) return;
  // Files dropped on the window are the program's: WebKit would open the
  // file in the webview instead.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // With the signal stopped, WebKit's handler does not finish the drag, so it is done here:
  // successful, and without asking the source to delete its data.
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  auto keep = w->shared_from_this();
  w->handle_uri_drop(list);
}

}  // namespace zanfo::platform::gtk
