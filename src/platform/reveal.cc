/*
 * Reveals a file in the desktop's file manager. It first makes a synchronous ShowItems call to
 * org.freedesktop.FileManager1 over a session bus found from the environment. Failing that, it
 * starts xdg-open on the file's parent folder, detached. GLib objects sit in unique_ptrs with
 * small deleters, so every early return frees them. Each call opens and closes its own bus
 * connection, and launch_detached reaps its child on a detached thread.
 */
#include "platform/reveal.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/error.h"
#include "core/log.h"

extern char** environ;

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

auto logger() { return log::target("tessary_desktop_lib::platform::reveal"); }

// The session bus address to use, or empty when there is none. GIO would otherwise try
// to start a bus of its own (autolaunch) when the variable is unset.
std::string session_bus_address() {
  // A nonempty DBUS_SESSION_BUS_ADDRESS is used as it stands, unchecked.
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env) {
    return env;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  // Only a socket counts. For example, XDG_RUNTIME_DIR=/run/user/1000 with a socket at
  // /run/user/1000/bus gives unix:path=/run/user/1000/bus.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + socket;
}

// Absolute, so that neither the URI nor xdg-open's argument can start with "-" or depend
// on the application's working folder.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  // When absolute fails, the path is returned as given.
  return ec ? path : p.string();
}

}  // namespace

bool show_items_over_dbus(const std::string& path, std::chrono::milliseconds timeout) {
  const std::string address = session_bus_address();
  if (address.empty()) return false;

  GError* raw = nullptr;
  // g_filename_to_uri needs an absolute path; on failure it returns null and sets raw.
  std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(absolute_text(path).c_str(), nullptr, &raw));
  if (!uri) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    logger()->info("reveal: no file URI for {}: {}", path, err->message);
    return false;
  }

  // A private connection to that address; the two flags make it authenticate and register on the
  // message bus like an ordinary bus client.
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  // raw is reused here: the earlier call succeeded, so it was still null.
  if (!bus) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    logger()->info("reveal: session bus {} not reachable: {}", address, err->message);
    return false;
  }

  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  // g_variant_new takes the builder's contents as the "as" array and "" as the second argument.
  // The call waits for the reply up to timeout milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &raw);
  // Closed after the call in both outcomes; the unique_ptr then drops the connection.
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (reply == nullptr) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    logger()->info("reveal: FileManager1 did not take {}: {}", path, err->message);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH; there are no file actions or attributes, so the child inherits
  // environ and the standard streams.
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) throw Error(std::strerror(rc));
  // Nobody waits for the result, but the process must not stay a zombie.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void reveal_in_file_manager(const std::string& path) {
  // The D-Bus attempt gets five seconds before the xdg-open fallback.
  if (show_items_over_dbus(path, std::chrono::seconds(5))) return;
  fs::path folder = fs::path(absolute_text(path)).parent_path();
  // An empty parent is possible only when absolute_text returned a bare relative name; the root
  // stands in for it.
  if (folder.empty()) folder = "/";
  launch_detached({"xdg-open", folder.string()});
}

}  // namespace tessary::platform
