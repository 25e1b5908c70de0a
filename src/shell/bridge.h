// The bridge between the web UI and the application.
//
// Commands come in through the script message handler "tessary" (with reply), registered
// in a script world of the shell's own: page scripts cannot reach it. A small script of the
// shell, run in that world in the top frame only, relays the page's DOM events
// ("tessary:invoke" -> handler, reply -> "tessary:reply"); the handler answers only while
// the view shows a page of the application's own scheme. Each call goes to the
// Dispatcher; its reply resolves or rejects the page's promise on the main thread. Names
// of the shell's own operations ("plugin:...") are decided by the permission table and
// run by Facilities instead; a refused one rejects with the table's text.
//
// Events go out through ShellEventSink: from any thread, marshalled to the main thread,
// then evaluated in the view's shell world, which raises "tessary:event" in the page.
#pragma once

#include <webkit2/webkit2.h>

#include "core/events.h"
#include "dispatcher.h"
#include "shell/facilities.h"

namespace tessary::shell {

inline constexpr const char* kBridgeWorld = "tessary-bridge";
inline constexpr const char* kBridgeHandler = "tessary";

// Installs the relay script and the message handler on `view`'s content manager. The
// dispatcher and the facilities must outlive the view.
void install_bridge(WebKitWebView* view, Dispatcher& dispatcher, Facilities& facilities);

class ShellEventSink : public EventSink {
 public:
  // The view that receives events; before it is set (and after it is gone) events are
  // dropped. Main thread only.
  void set_view(WebKitWebView* view);

  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override;

 private:
  WebKitWebView* view_ = nullptr;  // weak: cleared when the view is finalized
};

}  // namespace tessary::shell
