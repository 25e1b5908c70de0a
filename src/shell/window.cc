/*
 * Builds the one top-level window and its web view in a set order: geometry and icon, the optional
 * header bar, the title, and the accelerator group. Next come a fresh web context with both
 * schemes registered before any view exists, the view, the bridge with its Facilities, and the box
 * layout. The delete and policy signals receive this MainWindow as data, which is why copying is
 * deleted. install_menu_bar and show_and_load are called afterwards by the owner.
 */
#include "shell/window.h"

#include <string>

#include "app_config.h"
#include "core/log.h"
#include "shell/asset_scheme.h"
#include "shell/ui_scheme.h"

namespace tessary::shell {
namespace {

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::shell");
  return l;
}

// Links that open a new window and point to the web, e-mail or a telephone number go to
// the system's default handler.
bool opens_outside(const char* uri) {
  // With no URI, or with any other scheme such as file or the page scheme, the link is not handed
  // to the system.
  if (uri == nullptr) return false;
  char* scheme = g_uri_parse_scheme(uri);
  std::string s = scheme ? scheme : "";
  g_free(scheme);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

// Every view the driver asks for is answered with this window's existing view, so automation stays
// inside the one window.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  webkit_application_info_set_version(info, config::kVersionMajor, config::kVersionMinor,
                                      config::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), view);
}

}  // namespace

MainWindow::MainWindow(const AppContext& ctx, const WindowHandlers& handlers,
                       ShellEventSink& events, bool automation)
    : ctx_(ctx), handlers_(handlers) {
  const auto& cfg = ctx.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(window_, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The icon is used only when it is exactly 32 × 32 RGBA (4,096 bytes); any other size leaves the
  // window without one.
  if (ctx.window_icon.size() == 32 * 32 * 4) {
    // The pixbuf keeps its own reference to the copied bytes, so both local references can be
    // dropped once the icon is set.
    GBytes* pixels = g_bytes_new(ctx.window_icon.data(), ctx.window_icon.size());
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }

  if (cfg.title_hidden) {
    // A title bar of the window's own colour, with the window buttons and no title text.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // An empty label as the custom title keeps any title text off the bar.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
    gtk_window_set_titlebar(window_, bar);
  }
  // After the title bar: setting one drops a title set earlier.
  gtk_window_set_title(window_, std::string(cfg.title).c_str());

  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_);

  web_context_ = webkit_web_context_new();
  register_ui_scheme(web_context_, ctx_);
  register_asset_scheme(web_context_, ctx_.asset_scope);
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE,
                                       nullptr));
  if (automation) {
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), view_);
  }
  // Created before install_bridge, which receives a reference to it; the unique_ptr keeps it alive
  // as long as this object.
  facilities_ = std::make_unique<Facilities>(window_);
  install_bridge(view_, *handlers_.invoke_handler, *facilities_);
  events.set_view(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  layout_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  // Packed at the end so that a menu bar packed at the start later sits above the view.
  gtk_box_pack_end(layout_, GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(layout_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

void MainWindow::install_menu_bar(GtkWidget* menu_bar) {
  gtk_box_pack_start(layout_, menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar);
}

void MainWindow::show_and_load() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, kStartUrl);
}

// Returning TRUE stops the close. Otherwise GTK destroys the window, and its destroy signal ends
// gtk_main.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  return w->handlers_.on_window_event(WindowEvent::kCloseRequested) ==
         WindowEventOutcome::kPreventClose;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  // Only new-window requests are decided here; returning FALSE leaves every other navigation to
  // WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (opens_outside(uri)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      logger()->warn("could not open {}: {}", uri, error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }
  // Every new-window request is ignored, and outside links are first handed to the system, so no
  // second web view is ever made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace tessary::shell
