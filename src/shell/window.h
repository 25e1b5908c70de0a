// The one window "main": a GTK window holding the menu bar (installed at setup) above
// the web view that shows the embedded UI. Its size, minimum size, title and icon come
// from the application context; the title bar is a header bar that shows no title (the
// window still carries it) with the window buttons. A close request asks the
// window-event handler first; when the window is gone the event loop ends.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "dispatcher.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/facilities.h"
#include "window_events.h"

namespace tessary::shell {

struct WindowHandlers {
  std::function<WindowEventOutcome(WindowEvent)> on_window_event;
  Dispatcher* invoke_handler;
};

class MainWindow {
 public:
  // `automation`: the web context lets a WebDriver session drive this window's view.
  MainWindow(const AppContext& ctx, const WindowHandlers& handlers, ShellEventSink& events,
             bool automation);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  GtkAccelGroup* accel_group() const { return accel_; }

  // Puts `menu_bar` above the web view.
  void install_menu_bar(GtkWidget* menu_bar);

  // Shows the window and loads the start page.
  void show_and_load();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);

  const AppContext& ctx_;
  WindowHandlers handlers_;
  GtkWindow* window_ = nullptr;
  GtkBox* layout_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Facilities> facilities_;
};

}  // namespace tessary::shell
