/*
 * Eight threads and a later call all get the same folder from private_temp_dir; lstat confirms it
 * is a real directory, not a symlink, with mode 0700, owned by the effective user and named with a
 * tessary- prefix.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace tessary::platform {
namespace {

TEST(PrivateTempDir, OnePrivateFolderForEveryCallAndThread) {
  std::vector<std::filesystem::path> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = private_temp_dir(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(private_temp_dir(), seen[0]);

  struct stat st {};
  ASSERT_EQ(::lstat(seen[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(seen[0].filename().string().rfind("tessary-", 0), 0u) << seen[0];
}

}  // namespace
}  // namespace tessary::platform
