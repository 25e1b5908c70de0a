#include "support/command_fixture.h"

#include <future>

namespace tessary::testing {

CommandFixture::CommandFixture() : app_(events_, pools_), dispatcher_(app_, build_command_table()) {
  app_.paths.data_dir = home_ / "data";
  app_.paths.cache_dir = home_ / "cache";
  // Resources of the test's own: nothing is looked for beside the test program or above
  // the working folder.
  app_.paths.resource_dir = home_ / "resources";
  app_.resources.walk_up = false;
  app_.db = db::DbPool::open(app_.paths.data_dir / "morvane-local.db");
}

CommandReply CommandFixture::call(const std::string& name, const ipc::Json& args) {
  std::promise<CommandReply> reply;
  Invocation inv;
  inv.command = name;
  inv.payload = args;
  inv.resolve = [&reply](ipc::Json v) { reply.set_value({true, std::move(v)}); };
  inv.reject = [&reply](std::string e) { reply.set_value({false, std::move(e)}); };
  auto answer = reply.get_future();
  dispatcher_.dispatch(std::move(inv));
  return answer.get();
}

}  // namespace tessary::testing
