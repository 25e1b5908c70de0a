#include "commands/registry.h"

#include "quit.h"

namespace tessary {

CommandTable build_command_table() {
  CommandTable table;
  register_quit_commands(table);
  return table;
}

}  // namespace tessary
