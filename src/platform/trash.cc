#include "platform/trash.h"

#include <gio/gio.h>

#include <memory>

#include "core/error.h"

namespace tessary::platform {

void move_to_trash(const std::string& path) {
  // GIO takes a C string: a path with a NUL byte in it would name another file.
  if (path.find('\0') != std::string::npos) {
    throw Error("file name contained an unexpected NUL byte");
  }
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                         &g_object_unref);
  GError* err = nullptr;
  if (g_file_trash(file.get(), nullptr, &err)) return;
  std::string message = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  throw Error(message);
}

}  // namespace tessary::platform
