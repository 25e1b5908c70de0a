/*
 * Finds the device name by taking the last PRETTY_HOSTNAME line of a machine-info file and undoing
 * its shell-style quoting, then falls back to gethostname. Either result is made valid UTF-8 and
 * trimmed before use.
 */
#include "sync/device_name.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>

#include "core/utf8.h"

namespace tessary::sync {
namespace {

constexpr std::string_view kFallbackName = "Tessary";

// The value of one KEY=VALUE line of an environment-style file, with the shell quoting
// that systemd accepts there: "double" (backslash escapes), 'single', or bare.
std::string unquote(std::string_view v) {
  std::string out;
  size_t i = 0;
  // Quoted and bare pieces join into one string, so a"b"'c' yields abc. An unclosed quote runs to
  // the end of the value.
  while (i < v.size()) {
    char c = v[i];
    if (c == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // Inside double quotes a backslash takes the next character literally; a backslash that is
        // the last character is kept as it is.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
      ++i;
    } else if (c == '\'') {
      for (++i; i < v.size() && v[i] != '\''; ++i) out += v[i];
      ++i;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[i + 1];
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<std::string> pretty_hostname(const std::filesystem::path& machine_info) {
  std::ifstream in(machine_info, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    // Each matching line overwrites the one before, so the last PRETTY_HOSTNAME in the file wins.
    if (line.starts_with(kKey)) found = unquote(std::string_view(line).substr(kKey.size()));
  }
  return found;
}

}  // namespace

std::string clean_device_name(std::string_view raw) {
  std::string text = utf8::lossy(raw);
  std::string trimmed(utf8::trim(text));
  return trimmed.empty() ? std::string(kFallbackName) : trimmed;
}

std::string device_name_from(const std::filesystem::path& machine_info) {
  if (auto pretty = pretty_hostname(machine_info)) {
    std::string text = utf8::lossy(*pretty);
    std::string_view name = utf8::trim(text);
    // A pretty name that is empty after trimming falls through to the host name.
    if (!name.empty()) return std::string(name);
  }
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back from gethostname, so the zeroed buffer still ends in a NUL when the name
  // is cut short.
  if (gethostname(host, sizeof host - 1) != 0) return std::string(kFallbackName);
  return clean_device_name(host);
}

std::string device_name() {
  return device_name_from("/etc/machine-info");
}

}  // namespace tessary::sync
