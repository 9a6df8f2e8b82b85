/*
 * Builds the single GTK window with its WebKit view and carries the page bridge. Page files are
 * served from embedded assets through a custom URI scheme, and the bridge script is injected into
 * own-origin pages. Each script message is parsed, checked and routed either to a granted
 * framework command or to the program's handler. Every call gets a shared ReplyOnce that posts its
 * answer through PageChannel, which the main thread drains into the page in posting order,
 * filtered by page-load generation. Builder::build must run once before App::run, and every signal
 * handler reaches the window through g_shell.
 */
#include "shell/window.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app/panic.hpp"
#include "shell/protocol.hpp"

namespace tamsel::shell {

extern const std::string_view kBridgeScript;
const AssetTable& window_icon_assets();

using json = nlohmann::ordered_json;

// Any kind other than Started reads "Finished".
std::string_view to_string(PageLoadEvent::Kind kind) {
    return kind == PageLoadEvent::Kind::Started ? "Started" : "Finished";
}

namespace {

// Replies and events bound for the page. Any thread may post; the main thread
// drains the queue in posting order, so the page sees them in the order sent.
class PageChannel : public EventSink {
public:
    void emit(std::string_view event, const json& payload) override {
        // Events carry generation 0, so they reach whatever page is loaded when they are
        // delivered.
        post(event_message(event, payload), 0);
    }

    // `generation` 0 goes to whatever page is loaded; otherwise only to the page
    // load that made the call (a reloaded page must not get the old page's replies).
    void post(std::string message, std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(message), generation);
        // At most one idle drain is pending. The first post after a drain schedules it, and later
        // posts only queue behind it.
        if (!scheduled_) {
            scheduled_ = true;
            g_idle_add(&PageChannel::drain, this);
        }
    }

    void attach(WebKitWebView* view) { view_ = view; }
    std::uint64_t generation() const { return generation_.load(); }
    void next_page() { generation_.fetch_add(1); }

private:
    // Swaps the whole queue out under the lock and delivers outside it, so a post made during
    // delivery waits for a fresh idle drain. Messages are dropped while no view is attached, and
    // so is any message tagged with an older generation. For example, a call made at generation 2
    // whose reply arrives after a reload moved the channel to 3 is discarded.
    static gboolean drain(gpointer self_ptr) {
        auto* self = static_cast<PageChannel*>(self_ptr);
        std::deque<std::pair<std::string, std::uint64_t>> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->queue_);
            self->scheduled_ = false;
        }
        run_guarded([&] {
            for (auto& [message, generation] : batch) {
                if (self->view_ == nullptr)
                    continue;
                if (generation != 0 && generation != self->generation())
                    continue;
                self->deliver(message);
            }
        });
        return G_SOURCE_REMOVE;
    }

    // The message goes as an argument, never as script text.
    void deliver(const std::string& message) {
        // The dictionary becomes the function's arguments, binding `m` inside the called body. No
        // completion callback is given, so a failure inside the page is not reported here.
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "m", g_variant_new_string(message.c_str()));
        GVariant* args = g_variant_dict_end(&dict);
        webkit_web_view_call_async_javascript_function(view_,
                                                       "window.__TAMSEL_INTERNALS__.deliver(JSON.parse(m));",
                                                       -1, args, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    std::mutex mutex_;
    std::deque<std::pair<std::string, std::uint64_t>> queue_;
    bool scheduled_ = false;
    WebKitWebView* view_ = nullptr; // main thread only
    // Starts at 1 so that 0 stays free to mean any page; each load start adds one.
    std::atomic<std::uint64_t> generation_{1};
};

PageChannel& channel() {
    static auto* c = new PageChannel; // lives until the process ends
    return *c;
}

std::string failure_text(std::string_view cmd) {
    return "command " + std::string(cmd) + " failed unexpectedly";
}

// Answers one page call exactly once. If every holder lets go without answering
// (a command that panicked on its worker thread), the page still gets a failure.
class ReplyOnce {
public:
    // The generation is the one current when the call arrived, so the answer reaches only that
    // page load.
    ReplyOnce(std::int64_t id, std::uint64_t generation, std::string cmd)
        : id_(id), generation_(generation), cmd_(std::move(cmd)) {}
    // Runs when the last shared_ptr holder lets go. After a real reply it does nothing, because
    // `answered_` is already set.
    ~ReplyOnce() {
        run_guarded([&] { reply(std::unexpected(failure_text(cmd_))); });
    }
    void reply(Reply r) {
        // The exchange makes the first answer win across threads; every later reply, the
        // destructor's included, is dropped.
        if (answered_.exchange(true))
            return;
        channel().post(reply_message(id_, r), generation_);
    }

private:
    std::int64_t id_;
    std::uint64_t generation_;
    std::string cmd_;
    std::atomic<bool> answered_{false};
};

// Button 0 means no press is held. A press sets it, and the release of that same button clears it.
struct LastPress {
    gint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
};

// The one shell, created by build and reached by every callback through g_shell. `framework` is
// searched in order and the first matching name wins, so core commands, added before the plugins'
// commands, take precedence over a plugin command with the same name.
struct Shell {
    Context context;
    PageLoadHook hook;
    CommandHandler handler;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::pair<std::string, FrameworkCommand>> framework; // "module|command"
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    LastPress press;
};

Shell* g_shell = nullptr;

// Width of the invisible band at the window's edges that resizes it.
constexpr int kResizeBorder = 5;

bool is_own_page(const char* uri) {
    if (uri == nullptr)
        return false;
    std::string_view u(uri);
    // Accepts a URI only when kOrigin is followed directly by '/'. The origin alone is refused,
    // and so is the origin followed by any other character, such as a longer host or a port.
    return u.starts_with(kOrigin) && u.size() > kOrigin.size() && u[kOrigin.size()] == '/';
}

void run_framework_command(Shell& shell, const PageCall& call, const std::shared_ptr<ReplyOnce>& once) {
    // Grants are checked against the name without its prefix, while rejection texts quote the full
    // name the page sent.
    std::string_view command = framework_command(call.cmd);
    if (!is_granted(shell.context.config->granted, command)) {
        once->reply(std::unexpected(refused_text(call.cmd)));
        return;
    }
    for (const auto& [name, fn] : shell.framework) {
        if (name == command) {
            // The command may answer whenever it likes; the callback keeps the ReplyOnce alive
            // until it is dropped.
            fn(call.args, [once](Reply r) { once->reply(std::move(r)); });
            return;
        }
    }
    // A granted name that no plugin or core command provides is answered as not found.
    once->reply(std::unexpected(not_found_text(call.cmd)));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    run_guarded([&] {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        Shell& shell = *g_shell;
        // Only the page of our own origin may call; anything else is dropped unheard.
        if (!is_own_page(webkit_web_view_get_uri(shell.view)) || !jsc_value_is_string(value))
            return;
        char* raw = jsc_value_to_string(value);
        std::string text = raw != nullptr ? raw : "";
        g_free(raw);
        auto parsed = parse_page_message(text);
        // Read when the message arrives, before any command runs, so if a reload starts while a
        // command is working, its reply becomes stale and is dropped.
        std::uint64_t generation = channel().generation();
        if (!parsed) {
            // A message without a valid id cannot be answered and is dropped. One with an id gets
            // the parse reason as its error.
            if (parsed.error().id) {
                channel().post(reply_message(*parsed.error().id, std::unexpected(parsed.error().reason)),
                               generation);
            }
            return;
        }
        PageCall call = std::move(*parsed);
        // If the command neither answers nor keeps the callback, dropping this pointer at the end
        // of the handler posts the generic failure.
        auto once = std::make_shared<ReplyOnce>(call.id, generation, call.cmd);
        if (call.cmd.starts_with(kFrameworkPrefix)) {
            // A false result from run_guarded is treated as a command that did not finish. The
            // failure reply is ignored if the command had already answered.
            if (!run_guarded([&] { run_framework_command(shell, call, once); })) {
                once->reply(std::unexpected(failure_text(call.cmd)));
            }
            return;
        }
        bool handled = false;
        CommandCall command{call.cmd, std::move(call.args), [once](Reply r) { once->reply(std::move(r)); }};
        // A missing handler counts as not handled. A handler that returns true has claimed the
        // call. It must then answer through the callback, or drop it, which answers with the
        // failure text.
        bool finished = run_guarded([&] { handled = shell.handler && shell.handler(std::move(command)); });
        if (!finished) {
            once->reply(std::unexpected(failure_text(call.cmd)));
        } else if (!handled) {
            once->reply(std::unexpected(not_found_text(call.cmd)));
        }
    });
}

void serve_request(WebKitURISchemeRequest* request);

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    // When serving does not finish, the request is still completed with an error, so WebKit is not
    // left waiting for it.
    bool answered = run_guarded([&] { serve_request(request); });
    if (!answered) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page file could not be served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

void serve_request(WebKitURISchemeRequest* request) {
    Shell& shell = *g_shell;
    auto served = serve_asset(shell.context.assets, webkit_uri_scheme_request_get_path(request));
    // An asset that cannot be served finishes the request with NOT_FOUND and the serve error as
    // its message.
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes move into a heap string owned by the GBytes, which deletes it when its last
    // reference goes. The stream and response keep their own references, so the unrefs at the end
    // leave the data alive for WebKit.
    auto* owned = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // With headers set, WebKit takes the type from them, not from set_content_type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
    // The Content-Security-Policy header goes only on .html files, the responses that load
    // documents.
    if (served->path.ends_with(".html")) {
        soup_message_headers_append(headers, "Content-Security-Policy", shell.context.csp_header.c_str());
    }
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // Every navigation, the first load and link clicks included, is allowed only to own-origin
    // URIs; anything else is ignored without notice.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        if (is_own_page(webkit_uri_request_get_uri(req))) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    // New windows are always refused. Other decision types, such as responses, return FALSE and
    // get WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Every permission request, of any kind, is denied without asking the user.
    webkit_permission_request_deny(request);
    return TRUE;
}

// alert, confirm, prompt and the page-leave question show nothing: the page has no
// business stopping the window with a dialog of its own. Handled here, the script goes
// on at once, with confirm answered false and prompt null.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    }
    return TRUE;
}

// A file input never opens the system's file chooser: the page reads no local file.
gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

// Only editing entries stay in the context menu: no reload, no navigation, no inspector.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    static constexpr std::array kKept{
        WEBKIT_CONTEXT_MENU_ACTION_COPY,           WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE,          WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,     WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
    };
    // The list is copied because removing items changes the menu's own list while it is walked.
    // Items whose stock action is not in kKept, such as separators and custom entries, are removed
    // too.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        if (std::find(kKept.begin(), kKept.end(), action) == kKept.end())
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // TRUE when nothing is left, which suppresses the menu instead of showing an empty one.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    run_guarded([&] {
        // The generation moves on at load start, before the hook runs, so replies to calls from
        // the page being left are dropped from then on.
        if (event == WEBKIT_LOAD_STARTED)
            channel().next_page();
        // Only Started and Finished reach the hook; redirects and commits are skipped.
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED)
            return;
        const char* uri = webkit_web_view_get_uri(view);
        if (g_shell->hook) {
            g_shell->hook(PageLoadEvent{event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::Started
                                                                     : PageLoadEvent::Kind::Finished,
                                        uri != nullptr ? uri : ""});
        }
    });
}

// Corners are tested first, so a point inside two bands gets the diagonal. With an 800 by 600
// widget, (2, 2) is NORTH_WEST, (400, 598) is SOUTH because 598 >= 595, and (400, 300) is no edge.
std::optional<GdkWindowEdge> edge_at(GtkWidget* widget, double x, double y) {
    int w = gtk_widget_get_allocated_width(widget);
    int h = gtk_widget_get_allocated_height(widget);
    bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
    bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
    if (top && left)
        return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right)
        return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left)
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right)
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top)
        return GDK_WINDOW_EDGE_NORTH;
    if (bottom)
        return GDK_WINDOW_EDGE_SOUTH;
    if (left)
        return GDK_WINDOW_EDGE_WEST;
    if (right)
        return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

// False before the window is realized and while it is maximized or fullscreen; in those states the
// edges must not start a resize.
bool resizable_now() {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(g_shell->window));
    return w != nullptr &&
           (gdk_window_get_state(w) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
}

// Runs before WebKit's own handler: the edges resize the undecorated window; every
// primary press is remembered for a drag the page may ask for.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
    // Double and triple clicks arrive as other event types and are passed on without being
    // recorded.
    if (event->type != GDK_BUTTON_PRESS)
        return FALSE;
    // Every single press is recorded, whatever the button, before the edge test.
    g_shell->press = LastPress{static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time};
    if (event->button == GDK_BUTTON_PRIMARY && resizable_now()) {
        if (auto edge = edge_at(widget, event->x, event->y)) {
            gtk_window_begin_resize_drag(g_shell->window, *edge, event->button,
                                         static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                         event->time);
            // TRUE keeps WebKit from seeing a press that started a resize.
            return TRUE;
        }
    }
    return FALSE;
}

// The press is over once its button comes up: a drag the page asks for later (its
// move reached it only after the release) has nothing left to drag with.
gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer) {
    // Only a release of the recorded button clears it; releasing some other button leaves the
    // recorded press usable.
    if (static_cast<gint>(event->button) == g_shell->press.button)
        g_shell->press = LastPress{};
    return FALSE;
}

// Whether the X server still has `button` held right now. The release may already
// be there while this program has not read it yet; a move begun then would leave
// the window manager moving the window with the pointer until the next click.
bool button_still_held(gint button) {
    // Buttons outside 1 to 5 have no mask bit and count as released.
    if (button < 1 || button > 5)
        return false;
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(g_shell->window));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (w == nullptr || pointer == nullptr)
        return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(w, pointer, nullptr, nullptr, &mask);
    // GDK's button masks are consecutive bits, so for button 3, GDK_BUTTON1_MASK shifted by 2
    // gives GDK_BUTTON3_MASK.
    return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
    // Indexed by the GdkWindowEdge value, whose order runs north-west, north, north-east, west,
    // east, south-west, south, south-east.
    static constexpr std::array<const char*, 8> kCursors{"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                                         "e-resize",  "sw-resize", "s-resize",  "se-resize"};
    // Remembers across events whether this handler set the cursor, so the page's cursor is
    // restored once on leaving the band.
    static bool at_edge = false;
    auto edge = resizable_now() ? edge_at(widget, event->x, event->y) : std::nullopt;
    if (!edge && at_edge) {
        // Back inside: hand the cursor back to the page.
        at_edge = false;
        gdk_window_set_cursor(event->window, nullptr);
    }
    if (edge) {
        at_edge = true;
        GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), kCursors[*edge]);
        gdk_window_set_cursor(event->window, cursor);
        if (cursor != nullptr)
            g_object_unref(cursor);
        // TRUE keeps the motion from WebKit while the pointer is at an edge, so the page's own
        // cursor does not replace the resize cursor.
        return TRUE;
    }
    return FALSE;
}

// The web view's zoom keys stay off: the page is laid out for one size.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    static constexpr std::array kZoomKeys{GDK_KEY_plus,   GDK_KEY_minus,       GDK_KEY_equal, GDK_KEY_0,
                                          GDK_KEY_KP_Add, GDK_KEY_KP_Subtract, GDK_KEY_KP_0};
    // Keys pressed without Control pass through untouched. With Control held, the listed keys are
    // swallowed and all others reach the page.
    if ((event->state & GDK_CONTROL_MASK) == 0)
        return FALSE;
    return std::find(kZoomKeys.begin(), kZoomKeys.end(), event->keyval) != kZoomKeys.end() ? TRUE : FALSE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    // Control with the wheel is swallowed whole, so neither WebKit's zoom nor the page sees it.
    return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
}

void set_icon(GtkWindow* window) {
    const AssetTable& icons = window_icon_assets();
    if (icons.files.empty())
        return;
    const EmbeddedFile& file = icons.files.back(); // the largest, by name
    // A failed decompression just leaves the window without an icon.
    auto bytes = brotli_decompress(file.begin, file.end);
    if (!bytes)
        return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
            gtk_window_set_icon(window, pixbuf);
    } else {
        // A failed write still closes the loader before it is released.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

void add_core_commands(Shell& shell) {
    // Always defers through an idle source, so the work runs on a later main-loop turn even when
    // called on the main thread. The boxed function is deleted after one guarded run.
    auto on_main = [](std::function<void()> fn) {
        auto* boxed = new std::function<void()>(std::move(fn));
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* f = static_cast<std::function<void()>*>(p);
                run_guarded([&] { (*f)(); });
                delete f;
                return G_SOURCE_REMOVE;
            },
            boxed);
    };
    shell.framework.emplace_back("window|close", [on_main](const json&, std::function<void(Reply)> respond) {
        // The reply is posted first and the close is deferred, so the answer is queued before the
        // window starts going away.
        respond(json(nullptr));
        on_main([] { gtk_window_close(g_shell->window); });
    });
    shell.framework.emplace_back("window|start_dragging", [](const json&,
                                                             std::function<void(Reply)> respond) {
        const LastPress& p = g_shell->press;
        // Button 0 means no press was recorded, or its release has already cleared it.
        if (p.button == 0) {
            respond(std::unexpected(std::string("no pointer press to drag with")));
            return;
        }
        // The page asks after a move with the button held, but on a busy machine
        // the button may be up again by the time the request gets here.
        if (!button_still_held(p.button)) {
            // The stale press is cleared so that a later request does not try it again.
            g_shell->press = LastPress{};
            respond(std::unexpected(std::string("the pointer button was released before the drag began")));
            return;
        }
        // The move uses the original press's button, position and timestamp.
        gtk_window_begin_move_drag(g_shell->window, p.button, p.x_root, p.y_root, p.time);
        respond(json(nullptr));
    });
    shell.framework.emplace_back("window|toggle_maximize",
                                 [](const json&, std::function<void(Reply)> respond) {
                                     if (gtk_window_is_maximized(g_shell->window)) {
                                         gtk_window_unmaximize(g_shell->window);
                                     } else {
                                         gtk_window_maximize(g_shell->window);
                                     }
                                     respond(json(nullptr));
                                 });
    // Captures the shell by reference; it lives on the heap for the rest of the process.
    shell.framework.emplace_back("app|version", [&shell](const json&, std::function<void(Reply)> respond) {
        respond(json(std::string(shell.context.config->version)));
    });
}

} // namespace

Builder::Builder() = default;

Builder& Builder::on_page_load(PageLoadHook hook) {
    hook_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

EventSink& Builder::events() {
    return channel();
}

std::expected<App, std::string> Builder::build(Context context) {
    // One window per process: a second build is refused, since every callback reads the one
    // g_shell.
    if (g_shell != nullptr)
        return std::unexpected("the window is already built");
    // gtk_init_check fails without a usable display; the error names DISPLAY, or is empty when it
    // is unset.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected("cannot open display: " + std::string(display != nullptr ? display : ""));
    }
    auto* shell = new Shell{std::move(context),
                            std::move(hook_),
                            std::move(handler_),
                            std::move(plugins_),
                            {},
                            nullptr,
                            nullptr,
                            {}};
    // Set before any handler is connected, since each handler dereferences it.
    g_shell = shell;
    add_core_commands(*shell);
    for (const auto& plugin : shell->plugins) {
        for (auto& [name, fn] : plugin->commands()) {
            // Plugin commands are registered as "module|name", e.g. "updater|check" for the
            // updater plugin's check.
            shell->framework.emplace_back(std::string(plugin->module()) + "|" + name, std::move(fn));
        }
    }
    const WindowConfig& wc = shell->context.config->window;

    WebKitWebContext* web_context = webkit_web_context_get_default();
    // Must happen before the first web view exists.
    std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string own_pages = std::string(kOrigin) + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    std::string bridge(kBridgeScript);
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Messages the page posts under the name "tamsel" arrive through this detailed signal.
    g_signal_connect(content, "script-message-received::tamsel", G_CALLBACK(on_script_message), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler(content, "tamsel")) {
        return std::unexpected("could not register the page bridge");
    }

    // Developer tools, script-opened windows, file-URL access and back-forward gestures are turned
    // off; JavaScript stays on for the bridge.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                     content, "settings", settings, nullptr));
    // The view holds its own references to the settings and the content manager, so these can be
    // dropped here.
    g_object_unref(settings);
    g_object_unref(content);
    shell->view = view;
    channel().attach(view);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = GTK_WINDOW(window);
    std::string title(wc.title);
    gtk_window_set_title(shell->window, title.c_str());
    gtk_window_set_decorated(shell->window, wc.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(shell->window, TRUE);
    gtk_window_set_default_size(shell->window, wc.width, wc.height);
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    // Only the minimum size is enforced; the default size is just the starting size, which the
    // user can change.
    gtk_window_set_geometry_hints(shell->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (wc.center)
        gtk_window_set_position(shell->window, GTK_WIN_POS_CENTER);
    set_icon(shell->window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), nullptr);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    // Destroying the window ends gtk_main, which lets App::run finish.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    return App{};
}

void App::run() {
    Shell& shell = *g_shell;
    gtk_widget_show_all(GTK_WIDGET(shell.window));
    gtk_window_present(shell.window);
    // The start page is the origin, a slash and the configured page URL.
    std::string url = std::string(kOrigin) + "/" + std::string(shell.context.config->window.url);
    webkit_web_view_load_uri(shell.view, url.c_str());
    gtk_main();
    // The window is gone: end here, so that detached workers and static
    // destructors never race each other.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

} // namespace tamsel::shell
