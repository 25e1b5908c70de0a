/*
 * Watches folders for the UI and announces changes. install_dir_watch creates the watcher with a
 * callback that maps each batch of changed paths to their parent folders and emits one
 * "dir-changed" event per folder. The subscribe and unsubscribe commands keep a per-path reference
 * count under the state's mutex. They add a path to the watcher on its first subscription and
 * remove it on its last. Both commands throw until install_dir_watch has stored the state.
 */
#include "commands/dir_watch.h"

#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"

namespace tessary {
namespace {

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::dir_watch");
  return l;
}

// Strict UTF-8 check that rejects bad lead bytes, truncated sequences, wrong continuation bytes,
// overlong forms, surrogates and values above 0x10FFFF. For example, C3 A9 decodes to 0xE9, which
// is at least kMin[2] = 0x80, and is accepted. C0 80 decodes to 0, below 0x80, and is rejected as
// overlong.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the lead byte's payload bits: for a 2-byte sequence 0xff >> 3 = 0x1f, so C3
    // contributes 0x03.
    uint32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

DirWatchState& state_of(const Call& c) {
  if (!c.app.dir_watch) throw unregistered_state("state", c.args.command());
  return *c.app.dir_watch;
}

}  // namespace

std::vector<std::string> folders_to_announce(const std::vector<std::string>& changed) {
  std::vector<std::string> out;
  std::set<std::string> announced;
  for (const auto& p : changed) {
    std::filesystem::path path(p);
    std::string folder =
        path.has_parent_path() && path.parent_path() != path ? path.parent_path().string() : p;
    // The set drops repeats while out keeps first-seen order; folders that are not valid UTF-8 are
    // skipped entirely.
    if (!valid_utf8(folder) || !announced.insert(folder).second) continue;
    out.push_back(std::move(folder));
  }
  return out;
}

void install_dir_watch(AppState& app) {
  auto state = std::make_shared<DirWatchState>();
  EventSink& events = app.events;
  try {
    state->watcher = platform::DirWatcher::create(
        std::chrono::milliseconds(250),
        [&events](const std::vector<std::string>& changed) {
          for (const auto& folder : folders_to_announce(changed)) {
            events.emit("dir-changed", {{"path", folder}});
          }
        },
        [](const std::string& error) { logger()->warn("dir watcher error: {}", error); });
  } catch (const std::exception& e) {
    throw Error(fmt::format("dir watcher init failed: {}", e.what()));
  }
  // The state is stored only after the watcher is created, so a failed init leaves app.dir_watch
  // empty.
  app.dir_watch = std::move(state);
}

void register_dir_watch_commands(CommandTable& table) {
  table.add(
      "dir_watch_subscribe",
      [](const Call& c) -> ipc::Json {
        DirWatchState& st = state_of(c);
        auto path = c.args.get<std::string>("path");
        std::error_code ec;
        // A path that is not a directory, or cannot be checked, is ignored without recording a
        // subscription.
        if (!std::filesystem::is_directory(path, ec)) return nullptr;
        std::lock_guard lock(st.mu);
        // A repeat subscription only bumps the count; the watcher is not called again. Counts are
        // keyed by exact text, so "/a" and "/a/" are separate entries.
        if (auto it = st.subscriptions.find(path); it != st.subscriptions.end()) {
          ++it->second;
          return nullptr;
        }
        try {
          // The watcher is called before the entry is recorded, so a failed add leaves no entry
          // and a later subscribe tries again.
          st.watcher->add(path);
        } catch (const std::exception& e) {
          throw Error(fmt::format("watch subscribe failed: {}", e.what()));
        }
        st.subscriptions.emplace(path, 1);
        return nullptr;
      },
      CommandKind::kInline);
  table.add(
      "dir_watch_unsubscribe",
      [](const Call& c) -> ipc::Json {
        DirWatchState& st = state_of(c);
        auto path = c.args.get<std::string>("path");
        std::lock_guard lock(st.mu);
        auto it = st.subscriptions.find(path);
        // Unsubscribing a path that was never subscribed is a no-op.
        if (it == st.subscriptions.end()) return nullptr;
        if (it->second > 1) {
          --it->second;
          return nullptr;
        }
        st.subscriptions.erase(it);
        st.watcher->remove(path);
        return nullptr;
      },
      CommandKind::kInline);
}

}  // namespace tessary
