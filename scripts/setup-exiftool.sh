#!/usr/bin/env bash
# Developer set-up: links the system's ExifTool (Debian's libimage-exiftool-perl) as
# src/shell/binaries/exiftool, where developer builds look for it when a program runs
# outside the build folder. Run from the repository root: bash scripts/setup-exiftool.sh
set -euo pipefail
exiftool=$(command -v exiftool || true)
if [ -z "$exiftool" ]; then
  echo "exiftool is not installed: apt-get install libimage-exiftool-perl" >&2
  exit 1
fi
mkdir -p src/shell/binaries
ln -sfn "$exiftool" src/shell/binaries/exiftool
echo "linked src/shell/binaries/exiftool -> $exiftool"
