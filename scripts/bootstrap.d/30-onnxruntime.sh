#!/usr/bin/env bash
# ONNX Runtime for the on-device recognition engine, kept in third_party/onnxruntime/
# (not tracked; kept between runs, so a second run fetches nothing):
#   lib/libonnxruntime.so   the linux-x64 library of the npm package onnxruntime-node,
#                           taken from the package's tarball (no install script runs)
#   include/onnxruntime/    the C and C++ headers of Debian 13's libonnxruntime-dev,
#                           fetched with apt-get download against a private source list
#                           built from this machine's Debian mirror and unpacked with
#                           dpkg -x; nothing from Debian 13 is installed on the system
# The app loads the library at run time (dlopen), so the build needs only the headers;
# it links the library into the build's models folder. The headers' API version must not
# be newer than the library's, which serves every older API version.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest=$root/third_party/onnxruntime
npm_package=onnxruntime-node
npm_version=1.31.1
debian_suite=trixie
header_package=libonnxruntime-dev

stamp=$dest/.bootstrapped
want="$npm_package@$npm_version $header_package/$debian_suite"
mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$dest/lib/libonnxruntime.so" ] &&
  [ -f "$dest/include/onnxruntime/onnxruntime_c_api.h" ]; then
  exit 0
fi
echo "onnxruntime: fetching $npm_package@$npm_version and $header_package from Debian $debian_suite"
work=$(mktemp -d "$dest/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The library: only the tarball of the package itself (npm checks its integrity).
(cd "$work" && npm pack --silent --no-audit --no-fund "$npm_package@$npm_version" >/dev/null)
tarball=$(ls "$work"/onnxruntime-node-*.tgz)
tar -xzf "$tarball" -C "$work" --wildcards 'package/bin/napi-v*/linux/x64/libonnxruntime.so*'
lib=$(ls "$work"/package/bin/napi-v*/linux/x64/libonnxruntime.so.* | head -n 1)
[ -f "$lib" ] || {
  echo "onnxruntime: $npm_package@$npm_version holds no linux-x64 library" >&2
  exit 1
}

# The headers: the mirror that serves this machine's Debian release (read from the apt
# sources, one-line and deb822 formats), asked for Debian 13.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=$(
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$codename" '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) print $i
    }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$codename" 'BEGIN { RS = "" } {
      types = ""; uris = ""; suites = ""; enabled = 1
      n = split($0, lines, "\n")
      for (k = 1; k <= n; k++) {
        l = lines[k]
        if (l ~ /^#/) continue
        if (l ~ /^Types:/) { sub(/^Types:[ \t]*/, "", l); types = " " l " " }
        if (l ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", l); uris = l }
        if (l ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", l); suites = " " l " " }
        if (l ~ /^Enabled:[ \t]*no/) enabled = 0
      }
      if (enabled && index(types, " deb ") && index(suites, " " suite " ")) {
        split(uris, u, " "); print u[1]
      }
    }' "$f"
  done | grep -E '^https?://' | head -n 1 || true
)
if [ -z "$mirror" ]; then
  echo "onnxruntime: no Debian mirror for $codename/main found in the apt sources" >&2
  exit 1
fi
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $debian_suite main" \
  >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=$(id -un)")
apt-get "${apt_opts[@]}" -qq update
apt-cache "${apt_opts[@]}" policy "$header_package" | sed -n 's/^ *Candidate: /onnxruntime: headers version /p'
(cd "$work" && apt-get "${apt_opts[@]}" -qq download "$header_package")
dpkg -x "$work"/"$header_package"_*.deb "$work/deb"

header=$work/deb/usr/include/onnxruntime/onnxruntime_c_api.h
api_version=$(sed -n 's/^#define ORT_API_VERSION \([0-9][0-9]*\).*/\1/p' "$header")
lib_minor=$(echo "$npm_version" | cut -d. -f2)
if [ -z "$api_version" ] || [ "$api_version" -gt "$lib_minor" ]; then
  echo "onnxruntime: headers declare API version '$api_version', newer than the library's $lib_minor" >&2
  exit 1
fi
echo "onnxruntime: library $npm_version, headers API version $api_version"

rm -rf "$dest/lib" "$dest/include"
mkdir -p "$dest/lib" "$dest/include"
cp "$lib" "$dest/lib/libonnxruntime.so"
cp -r "$work/deb/usr/include/onnxruntime" "$dest/include/"
echo "$want" >"$stamp"
