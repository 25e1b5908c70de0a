/*
 * Connects the page in the web view to the application. A relay script, injected into a separate
 * script world, turns the page's DOM events into handler messages. on_message checks the origin,
 * parses each message, and routes it either to Facilities (names the permission table counts as
 * facility operations) or to the Dispatcher. Both routes answer through resolve and reject
 * closures that queue the result for the main thread, where the held WebKit reply is completed and
 * released. ShellEventSink works in the other direction, queuing a call to __tessaryEmit on the
 * main thread for each event.
 */
#include "shell/bridge.h"

#include <memory>
#include <string>

#include "access/permissions.h"
#include "app_config.h"
#include "core/log.h"
#include "ipc/payload.h"

namespace tessary::shell {
namespace {

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::shell::bridge");
  return l;
}

// Runs in the shell's world of the top frame, before the page's own scripts.
constexpr const char* kRelayScript = R"JS((() => {
  if (window.top !== window || location.protocol !== 'tessary:') return;
  const handler = window.webkit.messageHandlers.tessary;
  const send = (type, body) =>
    document.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(body) }));
  document.addEventListener('tessary:invoke', (e) => {
    let msg;
    try {
      msg = JSON.parse(e.detail);
    } catch {
      return;
    }
    if (typeof msg !== 'object' || msg === null || typeof msg.name !== 'string') return;
    const id = msg.id;
    const args = msg.args === undefined ? {} : msg.args;
    handler.postMessage(JSON.stringify({ cmd: msg.name, args })).then(
      (text) => send('tessary:reply', { id, ok: JSON.parse(text) }),
      (err) => send('tessary:reply', { id, error: err instanceof Error ? err.message : String(err) }));
  });
  globalThis.__tessaryEmit = (event, payload) => send('tessary:event', { event, payload });
})();)JS";

// Compact JSON. Invalid UTF-8 inside strings is replaced instead of raising an error.
std::string to_json_text(const ipc::Json& value) {
  return value.dump(-1, ' ', false, ipc::Json::error_handler_t::replace);
}

// Whether `view` shows a page of the application's own scheme.
bool shows_own_page(WebKitWebView* view) {
  // A view with no URI yet does not count as the application's page.
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  // Both the scheme and the host "localhost" must match; g_strcmp0 also accepts a null host.
  bool own = g_strcmp0(g_uri_get_scheme(parsed), std::string(config::kPageScheme).c_str()) == 0 &&
             g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  g_uri_unref(parsed);
  return own;
}

// Created once per install_bridge and never freed. js is a separate context used only to build
// reply values.
struct BridgeState {
  WebKitWebView* view;
  Dispatcher* dispatcher;
  Facilities* facilities;
  JSCContext* js;  // for reply values
};

// One pending answer. Answers are given on the main thread, which also drops the reply.
struct Answer {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  bool ok;
  std::string text;  // the JSON result, or the error message
};

// Ownership of the Answer passes to the idle source through release(). The callback rebuilds the
// unique_ptr, so the Answer is freed after its single run, and its unref balances the reference
// taken in on_message.
void answer_on_main_thread(std::unique_ptr<Answer> answer) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Answer> a(static_cast<Answer*>(data));
        if (a->ok) {
          // A success goes back as the JSON text itself, which the relay script parses with
          // JSON.parse.
          JSCValue* value = jsc_value_new_string(a->js, a->text.c_str());
          webkit_script_message_reply_return_value(a->reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(a->reply, a->text.c_str());
        }
        webkit_script_message_reply_unref(a->reply);
        return G_SOURCE_REMOVE;
      },
      answer.release(), nullptr);
}

// Returning TRUE on every path tells WebKit that the reply was taken over: it is either answered
// now or held for later.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* state = static_cast<BridgeState*>(data);
  // The check runs on every message against the view's current URI, so once the view navigates
  // elsewhere, commands stop.
  if (!shows_own_page(state->view)) {
    logger()->warn("refused a bridge message from {}", webkit_web_view_get_uri(state->view)
                                                           ? webkit_web_view_get_uri(state->view)
                                                           : "(no page)");
    webkit_script_message_reply_return_error_message(reply,
                                                     "bridge refused: not the application's page");
    return TRUE;
  }
  ipc::Json msg;
  // A non-string value, or text that fails to parse, leaves msg null, which the object check below
  // rejects.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    try {
      msg = ipc::parse_payload(text);
    } catch (const std::exception&) {
    }
    g_free(text);
  }
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
    return TRUE;
  }

  std::string name = msg["cmd"].get<std::string>();
  // Missing args become an empty object, the same default the relay script applies.
  ipc::Json args = msg.contains("args") ? std::move(msg["args"]) : ipc::Json::object();
  // Exactly one of resolve and reject runs, once; the reply is kept until then.
  WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
  JSCContext* js = state->js;
  // Both closures only format a value and queue an idle callback, so the receiver may call them
  // from any thread.
  auto resolve = [held, js](ipc::Json result) {
    answer_on_main_thread(std::make_unique<Answer>(Answer{held, js, true, to_json_text(result)}));
  };
  auto reject = [held, js](std::string error) {
    answer_on_main_thread(std::make_unique<Answer>(Answer{held, js, false, std::move(error)}));
  };

  if (access::is_facility_operation(name)) {
    // The page is the application's own (checked above), in the window "main".
    const access::CallOrigin origin{config::kMainWindow.label, true};
    // A refusal rejects with the permission table's own text, without reaching Facilities.
    if (auto refusal = access::refuse_facility_call(name, origin)) {
      reject(std::move(*refusal));
    } else {
      state->facilities->call(name, args, resolve, reject);
    }
    return TRUE;
  }

  // Every other name goes to the Dispatcher, always labelled with the main window.
  Invocation inv;
  inv.command = std::move(name);
  inv.payload = std::move(args);
  inv.webview = config::kMainWindow.label;
  inv.resolve = std::move(resolve);
  inv.reject = std::move(reject);
  state->dispatcher->dispatch(std::move(inv));
  return TRUE;
}

}  // namespace

// The relay script runs at document start, in the top frame only, inside kBridgeWorld. The handler
// is registered in that same world, so only the relay can post to it. The detailed signal name
// limits on_message to this handler's messages, and it is connected before the handler is
// registered.
void install_bridge(WebKitWebView* view, Dispatcher& dispatcher, Facilities& facilities) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  // The content manager keeps its own reference to the script, so this one can be dropped.
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Lives as long as the process: the view is never re-created.
  auto* state = new BridgeState{view, &dispatcher, &facilities, jsc_context_new()};
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);
}

// GObject clears view_ to null when the view is finalized. The old weak pointer is removed first
// so that a later finalization of the previous view does not overwrite view_.
void ShellEventSink::set_view(WebKitWebView* view) {
  if (view_ != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  view_ = view;
  if (view_ != nullptr)
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

// Builds the script on the caller's thread and queues its evaluation on the main thread. Example:
// event "progress" with payload {"n":1} becomes __tessaryEmit("progress", {"n":1});. The sink must
// outlive the deliveries it queues.
void ShellEventSink::emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept {
  struct Delivery {
    ShellEventSink* sink;
    std::string script;
  };
  try {
    // Both parts are JSON, which is valid JavaScript.
    std::string script = "__tessaryEmit(" + to_json_text(ipc::Json(std::string(event))) + ", " +
                         to_json_text(payload) + ");";
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
          // The view is checked when the delivery runs, because it may have gone away after the
          // event was queued.
          if (d->sink->view_ == nullptr) return G_SOURCE_REMOVE;
          // Evaluated in kBridgeWorld, where the relay script defined __tessaryEmit. No callback
          // is given, so the result is ignored.
          webkit_web_view_evaluate_javascript(d->sink->view_, d->script.c_str(),
                                              static_cast<gssize>(d->script.size()), kBridgeWorld,
                                              nullptr, nullptr, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        new Delivery{this, std::move(script)}, nullptr);
  } catch (...) {
    // Dropped, as callers expect of a failed delivery.
  }
}

}  // namespace tessary::shell
