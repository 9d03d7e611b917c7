#!/usr/bin/env bash
# Installs the dependencies, builds the plug-in in Release, installs the
# bundle into ~/.vst3 and loads it once in the project's VST3 host check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

BUILD_DIR="${HLV_BUILD_DIR:-build}"
JOBS="${HLV_JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" -j "$JOBS" --target HalvoraHLV_VST3 HalvoraHLV_Standalone hlv_hostcheck

BUNDLE="$BUILD_DIR/HalvoraHLV_artefacts/Release/VST3/Halvora HLV.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Halvora HLV.vst3"
cp -a "$BUNDLE" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/Halvora HLV.vst3"

"$BUILD_DIR/tools/hostcheck/hlv_hostcheck_artefacts/Release/hlv_hostcheck" --describe "$HOME/.vst3/Halvora HLV.vst3"
