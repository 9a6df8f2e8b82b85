// The yardstick for the launcher's start-up: the least a WebKitGTK program needs
// to show the same page. One window, one web view, the page's files read from
// disk through a custom scheme (module scripts need one); it prints "Finished"
// when the page has loaded.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// Root of the source tree, taken from argv[1]; serve builds every file path from it, so it must be
// set before the first request arrives.
std::string g_root;

// Picks the Content-Type from the file name's ending alone; any other ending, or none, gets
// application/octet-stream.
const char* type_of(const std::string& path) {
    if (path.ends_with(".html"))
        return "text/html";
    if (path.ends_with(".js"))
        return "text/javascript";
    if (path.ends_with(".css"))
        return "text/css";
    if (path.ends_with(".png"))
        return "image/png";
    if (path.ends_with(".ttf"))
        return "font/ttf";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    std::string file =
        path.starts_with("/api/") ? g_root + "/../src/shell/page" + path : g_root + "/web" + path;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        file = g_root + "/web/index.html";
        in.open(file, std::ios::binary);
    }
    std::ostringstream s;
    s << in.rdbuf();
    // The body goes on the heap so the GBytes can own it; the free func deletes it when the last
    // reference to the bytes drops, which may be after serve returns.
    auto* body = new std::string(s.str());
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_content_type(response, type_of(file));
    webkit_uri_scheme_request_finish_with_response(request, response);
    // finish_with_response takes its own references, so the local ones are released here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: minimal_webview SOURCE_DIR\n");
        return 2;
    }
    g_root = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marking the scheme secure and CORS-enabled keeps the page's cross-origin and secure-origin
    // requests over it from being blocked.
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 630);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    // Only WEBKIT_LOAD_FINISHED prints; the flush makes the line reach a reader on a pipe at once,
    // since stdout is block-buffered there.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         if (e == WEBKIT_LOAD_FINISHED) {
                             std::printf("Finished\n");
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    // Closing the window ends gtk_main, after which main returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_main();
    return 0;
}
