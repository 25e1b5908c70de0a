/*
 * Carries out the shell's own operations for the page: app metadata, native file dialogs, window
 * maximise and drag, and opening outside targets. call matches the operation name and answers
 * through the given resolve or reject. Native dialogs answer later, from the chooser's response
 * signal, through a heap PendingDialog that holds the chooser and resolve. When
 * TESSARY_DIALOG_SCRIPT names a file, no dialog is shown; each dialog call instead takes the next
 * non-blank line of that file as its JSON answer, counted by scripted_taken_.
 */
#include "shell/facilities.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include "access/permissions.h"
#include "app_config.h"
#include "core/log.h"

namespace tessary::shell {
namespace {

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::shell::facilities");
  return l;
}

// Returns empty when args is not an object, or the key is missing or not a string. Callers treat
// empty as absent.
std::string text_arg(const ipc::Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the string "true" gives false.
bool bool_arg(const ipc::Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

struct PendingDialog {
  GtkFileChooserNative* chooser;
  bool multiple;
  std::function<void(ipc::Json)> resolve;
};

// pending is freed when this returns. A cancelled dialog answers null, a multiple selection
// answers an array of file names, and a single selection answers a string, or null if no file name
// comes back.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  ipc::Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (pending->multiple) {
      answer = ipc::Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f != nullptr; f = f->next) {
        answer.push_back(static_cast<const char*>(f->data));
      }
      g_slist_free_full(files, g_free);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  // Drops the reference the chooser was created with in dialog, now that the file names have been
  // read.
  g_object_unref(pending->chooser);
  pending->resolve(std::move(answer));
}

void add_filters(GtkFileChooser* chooser, const ipc::Json& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (f.contains("name") && f["name"].is_string()) {
      gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
    }
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& ext : f["extensions"]) {
        if (ext.is_string()) {
          gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        }
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

// The environment is read once here. An empty value leaves scripted dialogs off.
Facilities::Facilities(GtkWindow* window) : window_(window) {
  if (const char* script = std::getenv("TESSARY_DIALOG_SCRIPT"); script && *script) {
    dialog_script_ = script;
    logger()->warn("file dialogs answer from the script {}", dialog_script_);
  }
}

void Facilities::call(const std::string& op, const ipc::Json& args,
                      std::function<void(ipc::Json)> resolve,
                      std::function<void(std::string)> reject) {
  // Each branch ends with exactly one resolve or reject call and returns.
  if (op == "plugin:app|version") return resolve(std::string(config::kVersion));
  if (op == "plugin:app|name") return resolve(std::string(config::kProductName));
  if (op == "plugin:app|identifier") return resolve(std::string(config::kIdentifier));
  if (op == "plugin:dialog|open") return dialog(false, args, resolve, reject);
  if (op == "plugin:dialog|save") return dialog(true, args, resolve, reject);
  if (op == "plugin:window|toggle_maximize") {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
    // Resolves at once, without waiting for the window to change state.
    return resolve(nullptr);
  }
  if (op == "plugin:window|start_dragging") {
    // The press that started the drag is the page's, not ours: begin at the pointer.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return reject("no pointer to drag the window with");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts a drag with button 1 from the pointer's current screen position.
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return resolve(nullptr);
  }
  if (op == "plugin:shell|open") {
    std::string target = text_arg(args, "path");
    // The permission table decides which targets may be opened. A missing path arrives here as an
    // empty string and goes through the same check.
    if (!access::shell_open_allowed(target)) {
      return reject("the target may not be opened: only mailto:, tel:, http:// and https:// are");
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      return reject(text);
    }
    return resolve(nullptr);
  }
  // Any name not matched above is rejected, even one the permission table allowed.
  reject(op + " is not available in this window shell");
}

void Facilities::dialog(bool save, const ipc::Json& args, std::function<void(ipc::Json)> resolve,
                        std::function<void(std::string)> reject) {
  // The file is read again on every call, and the first scripted_taken_ non-blank lines are
  // skipped. Example: with scripted_taken_ at 2, the third non-blank line answers. A line that
  // fails to parse still counts as used. In this mode save and args are ignored.
  if (!dialog_script_.empty()) {
    std::ifstream in(dialog_script_);
    std::string line;
    std::size_t index = 0;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (index++ < scripted_taken_) continue;
      ++scripted_taken_;
      try {
        return resolve(ipc::Json::parse(line));
      } catch (const std::exception& e) {
        return reject(std::string("bad scripted dialog answer: ") + e.what());
      }
    }
    return reject("no scripted dialog answer left");
  }

  // A save dialog never selects folders or multiple files.
  const bool directory = !save && bool_arg(args, "directory");
  const bool multiple = !save && bool_arg(args, "multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_arg(args, "title");
  // An empty title is passed as null, so GTK uses its default title; null labels likewise keep
  // GTK's default buttons.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window_, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  std::string default_path = text_arg(args, "defaultPath");
  // The base name is always offered; a folder is set only when the path contains "/". Example:
  // "out/report.pdf" opens in "out" with the name "report.pdf", while "report.pdf" sets only the
  // name.
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!default_path.empty()) {
      gchar* base = g_path_get_basename(default_path.c_str());
      if (default_path.find('/') != std::string::npos) {
        gchar* dir = g_path_get_dirname(default_path.c_str());
        gtk_file_chooser_set_current_folder(fc, dir);
        g_free(dir);
      }
      gtk_file_chooser_set_current_name(fc, base);
      g_free(base);
    }
  } else if (!default_path.empty()) {
    // An existing folder becomes the starting folder; any other path is preselected as a file.
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(fc, default_path.c_str());
    }
  }
  // Filters apply to open and save dialogs, but not to folder selection.
  if (!directory) add_filters(fc, args);
  (void)reject;
  // The response handler takes ownership of pending.
  auto* pending = new PendingDialog{chooser, multiple, std::move(resolve)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), pending);
  // Returns immediately; the answer arrives through on_dialog_response.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tessary::shell
