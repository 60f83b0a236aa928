#!/usr/bin/env bash
# Builds the control DLL and says where it is.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
echo "Built: $build/src/control/OrvelRozerirOzuzad.dll"
