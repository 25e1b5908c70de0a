/*
 * Builds the shell's application context, either directly on the calling thread or on a separate
 * thread with an 8 MiB stack that the caller waits on. The threaded variant passes its result back
 * through a local Job and turns any failure there into a fatal exit.
 */
#include "shell/app_context.h"

#include <pthread.h>

#include <exception>
#include <optional>

#include "core/process_exit.h"
#include "shell/logo.h"

extern "C" void tessary_ui_register_resource(void);
extern "C" GResource* tessary_ui_get_resource(void);

namespace tessary::shell {

AppContext build_app_context() {
  AppContext ctx;
  // Registration has to come first, so that the resource fetched on the next line is available
  // under kAssetRoot.
  tessary_ui_register_resource();
  ctx.assets = tessary_ui_get_resource();
  ctx.window_icon = render_logo(32);
  return ctx;
}

AppContext build_app_context_on_large_stack() {
  constexpr size_t kStack = 8 * 1024 * 1024;
  struct Job {
    std::optional<AppContext> result;
    bool failed = false;
  } job;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->result.emplace(build_app_context());
    } catch (...) {
      j->failed = true;
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStack) != 0 ||
      pthread_create(&thread, &attr, body, &job) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  if (pthread_join(thread, nullptr) != 0) fatal("failed to wait for the context thread");
  // Job is only read after a successful join, so its fields need no further synchronisation.
  if (job.failed || !job.result) {
    fatal("the generated application context panicked during creation");
  }
  return std::move(*job.result);
}

}  // namespace tessary::shell
