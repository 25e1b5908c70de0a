/*
 * Registers two inline commands: one stores the pairmark flag from its "active" argument, the
 * other ends the process at once with status 0.
 */
#include "quit.h"

#include "core/process_exit.h"

namespace tessary {

void register_quit_commands(CommandTable& table) {
  table.add(
      "set_pairmark_active",
      [](const Call& c) -> ipc::Json {
        bool active = c.args.get<bool>("active");
        c.app.pairmark_active.store(active);
        return nullptr;
      },
      CommandKind::kInline);
  table.add(
      "force_quit", [](const Call&) -> ipc::Json { exit_now(0); }, CommandKind::kInline);
}

}  // namespace tessary
