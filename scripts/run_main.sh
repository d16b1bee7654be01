#!/usr/bin/env bash
# Sets everything up (when missing) and runs the main job on the embedded example.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debian_packages
python="$(ensure_package python3)"
"$python" "$ROOT/examples/fit_embedded_series.py" "$@"
