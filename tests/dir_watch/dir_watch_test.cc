// The folder watcher on real inotify in temporary folders, through the real commands.
#include "commands/dir_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "commands/registry.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DirWatchTest : public ::testing::Test {
 protected:
  DirWatchTest() : app_(events_, pools_), dispatcher_(app_, build_command_table()) {
    install_dir_watch(app_);
  }

  // Runs an inline command; returns the error text or "" for a null answer.
  std::string call(const std::string& name, const fs::path& path) {
    std::string error = "no reply";
    Invocation inv;
    inv.command = name;
    inv.payload = ipc::Json{{"path", path.string()}};
    inv.resolve = [&](ipc::Json v) { error = v.is_null() ? "" : "non-null " + v.dump(); };
    inv.reject = [&](std::string e) { error = std::move(e); };
    dispatcher_.dispatch(std::move(inv));
    return error;
  }

  // The dir-changed paths seen after waiting `wait`.
  std::vector<std::string> changes_after(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_.events()) {
      EXPECT_EQ(name, "dir-changed");
      out.push_back(payload.at("path").get<std::string>());
    }
    return out;
  }

  // The distinct dir-changed paths, once at least one event came (or 2 s passed) and the
  // watcher has had time to deliver a second batch that a slow machine may split off.
  std::set<std::string> changed_folders() {
    auto start = std::chrono::steady_clock::now();
    while (events_.events().empty() && std::chrono::steady_clock::now() - start < 2s) {
      std::this_thread::sleep_for(5ms);
    }
    auto paths = changes_after(300ms);
    return {paths.begin(), paths.end()};
  }

  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  testing::TempDir tmp_;
  RecordingEventSink events_;
  TaskPools pools_{1, 1};
  AppState app_;
  Dispatcher dispatcher_;
};

TEST_F(DirWatchTest, TenNewFilesGiveOneEventForTheFolderWithinTheWindow) {
  ASSERT_EQ(call("dir_watch_subscribe", tmp_.path()), "");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) touch(tmp_ / ("f" + std::to_string(i) + ".jpg"));
  // Wait for the first event to arrive, then check that no other one follows.
  while (events_.events().empty() && std::chrono::steady_clock::now() - start < 2s) {
    std::this_thread::sleep_for(5ms);
  }
  // The batch closes 250 ms after the first change; the rest is scheduling, which a
  // sanitizer build on a machine busy with other builds stretches by a few hundred ms.
  auto latency = std::chrono::steady_clock::now() - start;
  EXPECT_LT(latency, 1000ms);
  EXPECT_EQ(changes_after(400ms), std::vector<std::string>{tmp_.path().string()});
}

TEST_F(DirWatchTest, ChangesInASubfolderAreNotAnnounced) {
  fs::create_directory(tmp_ / "sub");
  ASSERT_EQ(call("dir_watch_subscribe", tmp_.path()), "");
  touch(tmp_ / "sub" / "deep.jpg");
  EXPECT_TRUE(changes_after(500ms).empty());
}

TEST_F(DirWatchTest, CountsSubscriptionsPerPath) {
  ASSERT_EQ(call("dir_watch_subscribe", tmp_.path()), "");
  ASSERT_EQ(call("dir_watch_subscribe", tmp_.path()), "");
  ASSERT_EQ(call("dir_watch_unsubscribe", tmp_.path()), "");
  touch(tmp_ / "a.jpg");
  EXPECT_EQ(changed_folders(), std::set<std::string>{tmp_.path().string()})
      << "one subscription is still open";

  ASSERT_EQ(call("dir_watch_unsubscribe", tmp_.path()), "");
  auto before = events_.events().size();
  touch(tmp_ / "b.jpg");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events_.events().size(), before) << "the last unsubscription ends the watch";
}

TEST_F(DirWatchTest, TwoSpellingsOfOneFolderKeepTheirOwnSubscriptions) {
  fs::create_directory(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  fs::path real = tmp_ / "real";
  fs::path link = tmp_ / "link";
  ASSERT_EQ(call("dir_watch_subscribe", real), "");
  ASSERT_EQ(call("dir_watch_subscribe", link), "");
  ASSERT_EQ(call("dir_watch_unsubscribe", real), "");
  touch(real / "a.jpg");
  EXPECT_EQ(changed_folders(), std::set<std::string>{link.string()})
      << "unsubscribing the real spelling must not silence the symlink's";
}

TEST_F(DirWatchTest, NonFoldersRegisterNothing) {
  touch(tmp_ / "file.jpg");
  for (const fs::path& p : {tmp_ / "file.jpg", tmp_ / "missing"}) {
    EXPECT_EQ(call("dir_watch_subscribe", p), "") << p;
    EXPECT_EQ(call("dir_watch_unsubscribe", p), "") << p;
  }
  EXPECT_TRUE(app_.dir_watch->subscriptions.empty());
  EXPECT_EQ(call("dir_watch_unsubscribe", tmp_ / "never"), "");
}

TEST_F(DirWatchTest, TheWatcherRefusesAFolderThatIsGoneWithTheReason) {
  try {
    app_.dir_watch->watcher->add((tmp_ / "missing").string());
    FAIL() << "watched a missing folder";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
}

TEST(DirWatchAnnounce, ParentsOncePerBatchInOrder) {
  std::vector<std::string> changed = {"/a/b/1.jpg", "/a/c/2.jpg",        "/a/b/3.jpg",
                                      "/a/b",       "/x/\xff\xfe/4.jpg", "/"};
  EXPECT_EQ(folders_to_announce(changed), (std::vector<std::string>{"/a/b", "/a/c", "/a", "/"}));
}

TEST(DirWatchState, CommandsWithoutAWatcherAreRejected) {
  RecordingEventSink events;
  TaskPools pools{1, 1};
  AppState app(events, pools);
  Dispatcher d(app, build_command_table());
  std::string error;
  Invocation inv;
  inv.command = "dir_watch_subscribe";
  inv.payload = ipc::Json{{"path", "/tmp"}};
  inv.resolve = [&](ipc::Json) { error = "resolved"; };
  inv.reject = [&](std::string e) { error = std::move(e); };
  d.dispatch(std::move(inv));
  EXPECT_EQ(error, "state `state` is not available for command `dir_watch_subscribe`");
}

}  // namespace
}  // namespace tessary
