// A fixture with real drives: the test enters a private mount namespace, lays empty tmpfs
// file systems over /media and /mnt (so the removable roots hold only what the test
// mounts there) and then makes the command fixture. Each CTest test runs in its own
// process, so the namespace and its mounts end with the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/volumes.h"
#include "support/command_fixture.h"
#include "support/mounts.h"
#include "support/temp_dir.h"

namespace tessary::testing {

class PrivateDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The namespace must be entered before any thread starts, so the fixture with its
    // thread pools is made afterwards.
    if (!enter_private_mount_namespace(&why)) GTEST_SKIP() << why;
    mount_tmpfs("/media");
    mount_tmpfs("/mnt");
    if (std::filesystem::is_directory("/run/media")) mount_tmpfs("/run/media");
    media_ = platform::removable_roots().front();
    std::filesystem::create_directories(media_);
    fx_ = std::make_unique<CommandFixture>();
  }

  CommandReply call(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    return fx_->call(name, args);
  }
  ipc::Json ok(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    return fx_->ok(name, args);
  }
  std::string error(const std::string& name, const ipc::Json& args = ipc::Json::object()) {
    return fx_->error(name, args);
  }

  // The device a mount point is mounted from, as the mount table names it (the last entry
  // for that path: the one mounted on top).
  static std::string source_of(const std::filesystem::path& mount_point) {
    std::string source;
    for (const auto& m : platform::read_mounts()) {
      if (m.mount_point == mount_point.string()) source = m.source;
    }
    return source;
  }

  // By device numbers rather than the mount table, which still lists mounts that a later
  // one covers (a test run in the same process as an earlier one sees those).
  static bool is_mounted(const std::filesystem::path& mount_point) {
    return platform::device_of(mount_point) != platform::device_of(mount_point.parent_path());
  }

  std::filesystem::path media_;  // the first removable root, /media/<user>
  TempDir scratch_;              // on the machine's disk, outside the removable roots
  std::unique_ptr<CommandFixture> fx_;
};

}  // namespace tessary::testing
