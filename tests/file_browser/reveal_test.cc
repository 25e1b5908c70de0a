// shell_reveal_in_finder through the command table: the FileManager1 D-Bus call on a real
// private session bus (dbus-daemon) with a small recording service, and the xdg-open
// fallback with a recording stand-in program on PATH.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/command_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::ScopedEnv;
using testing::TempDir;

// A file name that a shell would take apart, with a blank, quotes and "#".
const char* const kAwkwardName = "IMG 0001 'a'; $(touch pwned) #1.CR2";

// A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program named xdg-open that writes each of its arguments on a line of `record`.
void install_recording_xdg_open(const fs::path& bin, const fs::path& record) {
  fs::create_directories(bin);
  const fs::path prog = bin / "xdg-open";
  // The script writes to record.tmp and then renames it. The record therefore appears only once
  // complete, and a waiting reader never sees part of it.
  std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                      << record.string() << ".tmp'\nmv '" << record.string() << ".tmp' '"
                      << record.string() << "'\n";
  // owner_all includes the execute bit, so the script can be found and run through PATH.
  fs::permissions(prog, fs::perms::owner_all);
}

// Polls up to 100 times at 50 ms, about 5 seconds. It then reads whatever is there, which is empty
// if the file never appeared.
std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 100 && !fs::exists(p); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return read_file(p);
}

// A private session bus: dbus-daemon started for the test and killed with it.
class SessionBus {
 public:
  // With --print-address=1 the daemon prints its address on standard output. The constructor reads
  // it as one line, waiting up to 10 seconds.
  SessionBus()
      : daemon_(platform::Child::spawn(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"})) {
    // On timeout the address is empty, and the tests assert against that.
    address_ = daemon_.read_line(std::chrono::seconds(10)).value_or("");
  }
  const std::string& address() const { return address_; }

 private:
  platform::Child daemon_;
  std::string address_;
};

// The file manager's side of ShowItems, on its own connection and thread; records each
// call's URIs and startup id.
class RecordingFileManager {
 public:
  // The constructor waits on the condition variable until the thread has connected, registered the
  // object and asked for the name. A call made right after construction therefore finds the
  // service in place, if setup worked.
  explicit RecordingFileManager(const std::string& address) {
    // A context of its own keeps this service's dispatch on its own thread, apart from the default
    // context.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, address] {
      // Pushed before connecting, so the connection's calls are dispatched in this thread's loop.
      g_main_context_push_thread_default(context_);
      GError* err = nullptr;
      // The address is taken by value, since the thread outlives the constructor's argument.
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (bus_ != nullptr) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        // The vtable is static because the registration keeps a pointer to it. Only method calls
        // are handled; there are no property getters or setters.
        static const GDBusInterfaceVTable vtable = {&RecordingFileManager::on_call, nullptr,
                                                    nullptr, {}};
        // this is passed as user data, which on_call turns back into the object.
        registration_ = g_dbus_connection_register_object(
            bus_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this, nullptr,
            nullptr);
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // The name request's reply is freed without being checked.
        if (owned) g_variant_unref(owned);
      } else {
        g_error_free(err);
      }
      {
        std::lock_guard lock(m);
        ready = true;
      }
      cv.notify_one();
      // The thread runs the loop until the destructor quits it. Teardown then happens on this same
      // thread.
      g_main_loop_run(loop_);
      if (bus_ != nullptr) {
        g_dbus_connection_unregister_object(bus_, registration_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
  }

  ~RecordingFileManager() {
    // The quit is scheduled on the loop's own context from the test thread. Joining then waits for
    // the connection to close before the loop and context are freed.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Returns a copy taken under the lock, since on_call appends from the service thread.
  std::vector<std::pair<std::vector<std::string>, std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // "&s" borrows the strings from params, so they are copied into std::string before the call
  // returns. Only ShowItems is recorded, but every call gets an empty reply.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<RecordingFileManager*>(self_ptr);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &iter, &startup);
      std::vector<std::string> uris;
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({uris, startup});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

class RevealTest : public ::testing::Test, public CommandFixture {
 protected:
  RevealTest() {
    // The photo sits in a folder whose name has a space, with a file name full of shell
    // characters.
    photo_ = scratch_ / "Shoot 1" / kAwkwardName;
    fs::create_directories(photo_.parent_path());
    std::ofstream(photo_) << "raw";
    record_ = scratch_ / "xdg-open.args";
    install_recording_xdg_open(scratch_ / "bin", record_);
    // The recording xdg-open comes first on PATH.
    env_.set("PATH", (scratch_ / "bin").string() + ":/usr/bin:/bin");
    fs::create_directories(scratch_ / "runtime");
    // With an empty runtime folder and no bus address, no session bus of the machine is found
    // unless a test sets one.
    env_.set("XDG_RUNTIME_DIR", (scratch_ / "runtime").string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  }

  TempDir scratch_;
  ScopedEnv env_;
  fs::path photo_;
  fs::path record_;
};

TEST_F(RevealTest, FileManagerOnTheSessionBusGetsTheFileUri) {
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  env_.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  RecordingFileManager manager(bus.address());

  // Success is an ok reply with a null value.
  auto reply = call("shell_reveal_in_finder", {{"path", photo_.string()}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());

  // The expected value is the photo's file URI, escaped by GLib, sent in exactly one call with an
  // empty startup id.
  gchar* uri = g_filename_to_uri(photo_.c_str(), nullptr, nullptr);
  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, std::vector<std::string>{uri});
  EXPECT_EQ(calls[0].second, "");
  g_free(uri);
  // The file manager answered, so nothing else was started.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(record_));
  // No "pwned" file shows the name was never run through a shell.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// Without a bus, and with a bus on which no file manager answers, the folder is opened
// with xdg-open, handed over as one argument.
TEST_F(RevealTest, WithoutAFileManagerServiceTheFolderOpensWithXdgOpen) {
  for (bool with_bus : {false, true}) {
    SCOPED_TRACE(with_bus ? "bus without FileManager1" : "no session bus");
    // The optional bus lives for one pass, and its daemon ends with the pass.
    std::optional<SessionBus> bus;
    if (with_bus) {
      bus.emplace();
      env_.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    }
    // The record from the earlier pass is removed, so the wait sees only this pass's file.
    fs::remove(record_);
    auto reply = call("shell_reveal_in_finder", {{"path", photo_.string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // One line means xdg-open got the parent folder as a single argument, spaces included.
    EXPECT_EQ(wait_for_file(record_), photo_.parent_path().string() + "\n");
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(photo_.parent_path() / "pwned"));
}

TEST_F(RevealTest, NoProgramToStartRejectsWithTheSystemText) {
  // PATH points at a folder with no xdg-open, and no bus is set, so nothing can be started.
  env_.set("PATH", (scratch_ / "nowhere").string());
  auto reply = call("shell_reveal_in_finder", {{"path", photo_.string()}});
  ASSERT_FALSE(reply.ok);
  // The reply carries the system's error text as it stands.
  EXPECT_EQ(reply.value, "No such file or directory");
}

}  // namespace
}  // namespace tessary
