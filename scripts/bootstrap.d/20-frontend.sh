#!/usr/bin/env bash
# The web UI's npm packages (frontend/node_modules), from package-lock.json.
set -euo pipefail
"$(dirname "$0")/../frontend-deps"
