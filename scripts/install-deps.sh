#!/usr/bin/env bash
# Installs what the build and the tests need on Debian bookworm, and unpacks
# Debian's JUCE into a private prefix (its package drags in GTK and WebKit,
# which the plug-in never uses).
set -euo pipefail

JUCE_PREFIX="${HLV_JUCE_PREFIX:-/opt/hlv-juce}"
JUCE_CONFIG="usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5/JUCEConfig.cmake"
# The VST3 wrapper's handling of the private-data trailer in a state chunk
# trusts the size written there and the value tree inside; the patch bounds
# both by the chunk.
WRAPPER_PATCH="$(cd "$(dirname "$0")" && pwd)/juce-vst3-state-trailer.patch"
PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libasound2-dev libcurl4-openssl-dev libfreetype-dev libx11-dev libxext-dev
  libxrandr-dev libxinerama-dev libxcursor-dev libpng-dev libjpeg-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmysofa-dev libmysofa1 libsodium-dev libfftw3-dev
  libnetcdf-dev libhdf5-dev netcdf-bin hdf5-tools
  libacl1-dev util-linux libcap2-bin
  xvfb xauth x11-utils fonts-dejavu-core patch
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# 0 when the modules under $1 carry the wrapper patch, 1 when it applies
# cleanly (an unpatched copy), 2 otherwise.
wrapper_state() {
  if patch -p1 -R --dry-run -s -f -d "$1/usr/share/juce/modules" <"$WRAPPER_PATCH" >/dev/null 2>&1; then return 0; fi
  if patch -p1 -N --dry-run -s -f -d "$1/usr/share/juce/modules" <"$WRAPPER_PATCH" >/dev/null 2>&1; then return 1; fi
  return 2
}

juce_usable=0
if [ -f "$JUCE_PREFIX/$JUCE_CONFIG" ]; then
  state=0; wrapper_state "$JUCE_PREFIX" || state=$?
  if [ "$state" -eq 1 ]; then
    echo "install-deps: patching the VST3 wrapper in $JUCE_PREFIX"
    $SUDO patch -p1 -N -s -f -d "$JUCE_PREFIX/usr/share/juce/modules" <"$WRAPPER_PATCH"
    state=0
  fi
  # A copy changed in any other way is unpacked again.
  if [ "$state" -eq 0 ]; then juce_usable=1; fi
fi

if [ ${#missing[@]} -gt 0 ] || [ "$juce_usable" -eq 0 ]; then
  echo "install-deps: updating the package lists"
  $SUDO apt-get update -qq
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$juce_usable" -eq 0 ]; then
  echo "install-deps: unpacking JUCE 7.0.5 (juce-modules-source) into $JUCE_PREFIX"
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download juce-modules-source juce-modules-source-data >/dev/null)
  $SUDO rm -rf "$JUCE_PREFIX.tmp"
  $SUDO mkdir -p "$JUCE_PREFIX.tmp"
  for deb in "$tmp"/*.deb; do $SUDO dpkg-deb -x "$deb" "$JUCE_PREFIX.tmp"; done
  $SUDO patch -p1 -N -s -f -d "$JUCE_PREFIX.tmp/usr/share/juce/modules" <"$WRAPPER_PATCH"
  # The package's CMake files name /usr absolutely; point them at the prefix.
  find "$JUCE_PREFIX.tmp/usr/lib" -path '*cmake/JUCE-7.0.5/*.cmake' -print0 \
    | xargs -0 $SUDO sed -i "s#\"/usr/#\"$JUCE_PREFIX/usr/#g"
  $SUDO rm -rf "$JUCE_PREFIX"
  $SUDO mv "$JUCE_PREFIX.tmp" "$JUCE_PREFIX"
  rm -rf "$tmp"
fi
echo "install-deps: done (JUCE prefix $JUCE_PREFIX/usr)"
