#!/usr/bin/env bash
# Sets everything up (when missing) and runs the main job: a two-year weekly forecast of the
# shipped Mauna Loa CO2 series, written to out/ (forecast CSV, forecast and components plots).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debian_packages
python="$(ensure_package python3 plot)"
mkdir -p "$ROOT/out"
"$python" -m rizizadi_morvane "$ROOT/data/co2_weekly.csv" \
    --date-column date --value-column value --periods 104 --freq 7D --seed 0 \
    --output "$ROOT/out/co2_forecast.csv" \
    --plot "$ROOT/out/co2_forecast.png" \
    --components-plot "$ROOT/out/co2_components.png" "$@"
