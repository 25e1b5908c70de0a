#include "support/cli.h"

namespace tessary::testing {

platform::ProcessResult invoke_cli(const std::filesystem::path& home, const std::string& name,
                                   const std::string& json, const std::string& log_filter) {
  platform::ProcessOptions opts;
  // Never the desktop session's keyring: no session bus, so the secret store stays closed.
  opts.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-test-bus");
  if (log_filter.empty()) {
    opts.unset_env.push_back("TESSARY_LOG");
  } else {
    opts.env.emplace_back("TESSARY_LOG", log_filter);
  }
  return platform::run_process({cli_path(), "--home", home.string(), "invoke", name, json}, opts,
                               {}, std::chrono::seconds(60));
}

}  // namespace tessary::testing
