#!/usr/bin/env bash
# Builds the programs and modules, registers the modules into the build tree's registry and
# converts the bundled sample title set to build/sample.mkv with Torvane.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
qev_need_packages "${QEV_BUILD_PACKAGES[@]}"

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel

export QEV_REGISTRY="$build/registry.qreg"
out="$build/sample.mkv"
echo "Converting samples/VIDEO_TS/VTS_01_1.VOB (all parts of the title set) to $out"
"$build/bin/Torvane" "$root/samples/VIDEO_TS/VTS_01_1.VOB" "$out"
echo
ls -l "$out"
