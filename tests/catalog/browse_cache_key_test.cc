/*
 * Tests the browse cache key. browse_cache_key_of makes a 16-hex-digit name ending ".jpg" from a
 * path, a modification time in milliseconds, a size and a dimension. browse_cache_key reads the
 * time and size from the file's status and passes them on. The tests pin one output, show that
 * each input changes the key, and check the stat failure message.
 */
#include "catalog/browse_cache_key.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/fixtures.h"
#include "core/error.h"
#include "support/temp_dir.h"

namespace tessary::catalog {
namespace {

using tessary::testing::TempDir;

TEST(BrowseCacheKey, KnownVector) {
  EXPECT_EQ(browse_cache_key_of("/tmp/a.jpg", 0, 0, 512), "860c2fd2b99def0c.jpg");
}

TEST(BrowseCacheKey, ChangesWithEveryInput) {
  // Changing any one input by its smallest step gives a different key.
  const std::string base = browse_cache_key_of("/tmp/a.jpg", 1700000000123, 4096, 512);
  EXPECT_NE(browse_cache_key_of("/tmp/b.jpg", 1700000000123, 4096, 512), base);
  EXPECT_NE(browse_cache_key_of("/tmp/a.jpg", 1700000000124, 4096, 512), base);
  EXPECT_NE(browse_cache_key_of("/tmp/a.jpg", 1700000000123, 4097, 512), base);
  EXPECT_NE(browse_cache_key_of("/tmp/a.jpg", 1700000000123, 4096, 1024), base);
  // Invalid UTF-8 in a name hashes as U+FFFD.
  EXPECT_EQ(browse_cache_key_of("/tmp/\xFF.jpg", 0, 0, 512),
            browse_cache_key_of("/tmp/\xEF\xBF\xBD.jpg", 0, 0, 512));
  EXPECT_THAT(base, ::testing::MatchesRegex("[0-9a-f]{16}\\.jpg"));
}

TEST(BrowseCacheKey, ReadsTheFileStatus) {
  TempDir dir;
  auto path = (dir / "p.jpg").string();
  tessary::testing::write_bytes(path, "12345");
  // UTIME_OMIT leaves the access time alone. The nanosecond modification time set here enters the
  // key as 1717252200987 ms, truncated.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1717252200, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(browse_cache_key(path, 512), browse_cache_key_of(path, 1717252200987ull, 5, 512));
  // Through a symbolic link: the target's facts, the link's path text.
  auto link = (dir / "link.jpg").string();
  std::filesystem::create_symlink(path, link);
  // Time and size come from the link's target, but the path text hashed is the link's own.
  EXPECT_EQ(browse_cache_key(link, 512), browse_cache_key_of(link, 1717252200987ull, 5, 512));
  try {
    browse_cache_key((dir / "none.jpg").string(), 512);
    FAIL() << "no error";
  } catch (const Error& e) {
    // A missing file throws an Error starting "stat <path>: ".
    EXPECT_THAT(e.message(), ::testing::StartsWith("stat " + (dir / "none.jpg").string() + ": "));
  }
}

}  // namespace
}  // namespace tessary::catalog
