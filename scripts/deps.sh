#!/usr/bin/env bash
# Installs the machine packages and builds the third-party libraries for both
# targets. Idempotent: every step leaves a stamp, and a second run with the
# stamps in place does nothing but check them.
#
# The libraries are built outside the tree, in $ORVANE_DEPS (default
# ~/.cache/orvane-agent-deps), so fresh clones on the same machine reuse them.
set -euo pipefail

DEPS="${ORVANE_DEPS:-${HOME:-/root}/.cache/orvane-agent-deps}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"
mkdir -p "$DEPS"

log() { printf 'deps: %s\n' "$*"; }

# ---------------------------------------------------------------------------
# 1. Debian packages.
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64
  libsodium-dev libgtest-dev libgmock-dev googletest libbenchmark-dev libyuv-dev
  autoconf automake libtool dpkg-dev
  clang
  python3 python3-cryptography python3-cryptography-vectors python3-dissononce
  golang-github-flynn-noise-dev
  jq openssl
  valgrind
  # Real peers and references for the later subsystems' tests: a software
  # H.264 encoder for the Linux stand-in transform, decoders and reference
  # encoders, a STUN server, sound tools, numpy for independent oracles.
  libopenh264-dev ffmpeg python3-av x264 x265 sox python3-numpy python3-pil coturn util-linux
  # A virtual display for the wine tests that need real windows, and its
  # screenshots.
  xvfb imagemagick
)
# Node.js (test oracles only) usually comes with the machine; Debian's when not.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

# ---------------------------------------------------------------------------
# 2. Source packages, through a private apt configuration whose only entry is
# the machine's own Debian source stanza turned into deb-src for the suites we
# need (the newest stable for mbedTLS, bookworm for libsodium 1.0.18). No host
# name is written anywhere in the tree: it is copied from the machine's file.
SRC="$DEPS/src"
MBEDTLS_STAMP="$SRC/.mbedtls-fetched"
SODIUM_STAMP="$SRC/.libsodium-fetched"
# The NVENC interface header (nv-codec-headers, trixie: interface 12.1). Only
# its header is used, as a build dependency; its own stamp makes caches made
# before it fetch it too.
NVCODEC_STAMP="$SRC/.nv-codec-headers-fetched"
APT="$DEPS/apt"
APTOPT=(-o "Dir::Etc::SourceList=$APT/src.sources" -o Dir::Etc::SourceParts=/nonexistent
        -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache"
        -o APT::Sandbox::User=root)
apt_sources_ready=0
prepare_apt_sources() {
  [ "$apt_sources_ready" = 1 ] && return 0
  mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$SRC"
  local machine_sources=""
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    if [ -f "$f" ] && grep -q '^Suites:.*bookworm' "$f"; then machine_sources="$f"; break; fi
  done
  [ -n "$machine_sources" ] || { echo "deps: no deb822 Debian sources file found under /etc/apt/sources.list.d" >&2; exit 1; }
  awk 'BEGIN{RS="";ORS="\n\n"} !/-security/' "$machine_sources" |
    awk 'BEGIN{RS="";ORS="\n\n"} NR==1' |
    awk '/^Types:/{print "Types: deb-src"; next} /^Suites:/{print "Suites: trixie bookworm"; next} {print}' \
      > "$APT/src.sources"
  apt-get -q "${APTOPT[@]}" update >/dev/null
  apt_sources_ready=1
}
if [ ! -f "$MBEDTLS_STAMP" ] || [ ! -f "$SODIUM_STAMP" ]; then
  prepare_apt_sources
  log "fetching source packages"
  (cd "$SRC" && apt-get -q "${APTOPT[@]}" source mbedtls/trixie libsodium/bookworm >/dev/null)
  touch "$MBEDTLS_STAMP" "$SODIUM_STAMP"
fi
if [ ! -f "$NVCODEC_STAMP" ]; then
  prepare_apt_sources
  log "fetching nv-codec-headers"
  # Only the upstream tarball matters (the header); some mirrors lack the
  # Debian packaging tarball, so the source is downloaded, then the upstream
  # tarball checked against the .dsc that apt verified and unpacked here.
  (cd "$SRC" && apt-get -q "${APTOPT[@]}" source --download-only nv-codec-headers/trixie >/dev/null 2>&1 || true)
  dsc="$(ls "$SRC"/nv-codec-headers_12.*.dsc 2>/dev/null | sort -V | tail -n1)"
  [ -n "$dsc" ] || { echo "deps: nv-codec-headers source not found" >&2; exit 1; }
  orig="$(ls "$SRC"/nv-codec-headers_12.*.orig.tar.* | sort -V | tail -n1)"
  want="$(awk '/^Checksums-Sha256:/{f=1;next} /^[^ ]/{f=0} f && $3 ~ /orig\.tar/ {print $1}' "$dsc")"
  have="$(sha256sum "$orig" | cut -d' ' -f1)"
  [ -n "$want" ] && [ "$want" = "$have" ] || { echo "deps: $orig does not match $dsc" >&2; exit 1; }
  tar -xf "$orig" -C "$SRC"
  touch "$NVCODEC_STAMP"
fi
MBEDTLS_DIR="$(ls -d "$SRC"/mbedtls-3.6.* | sort -V | tail -n1)"
SODIUM_DIR="$(ls -d "$SRC"/libsodium-1.0.18* | tail -n1)"
NVCODEC_DIR="$(ls -d "$SRC"/nv-codec-headers-*12.* | sort -V | tail -n1)"
[ -f "$NVCODEC_DIR/include/ffnvcodec/nvEncodeAPI.h" ] || { echo "deps: nvEncodeAPI.h missing in $NVCODEC_DIR" >&2; exit 1; }
# A stable path for the build, whichever 12.x the suite carries.
ln -sfn "$NVCODEC_DIR" "$SRC/nv-codec-headers"

# ---------------------------------------------------------------------------
# 3. mbedTLS for both targets.
build_mbedtls() { # target toolchain-args...
  local target="$1"; shift
  local prefix="$DEPS/$target/mbedtls"
  [ -f "$prefix/.built" ] && return 0
  log "building mbedTLS for $target"
  local b="$DEPS/build/mbedtls-$target"
  rm -rf "$b" "$prefix"
  cmake -S "$MBEDTLS_DIR" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DGEN_FILES=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON \
    -DMBEDTLS_FATAL_WARNINGS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$b" -j "$JOBS" >/dev/null
  cmake --install "$b" >/dev/null
  touch "$prefix/.built"
}
build_mbedtls linux
build_mbedtls windows -DCMAKE_TOOLCHAIN_FILE="$HERE/cmake/toolchain-mingw64.cmake"

# ---------------------------------------------------------------------------
# 4. libsodium for Windows (Linux uses libsodium-dev).
SODIUM_PREFIX="$DEPS/windows/libsodium"
if [ ! -f "$SODIUM_PREFIX/.built" ]; then
  log "building libsodium for windows"
  b="$DEPS/build/libsodium-windows"
  rm -rf "$b" "$SODIUM_PREFIX"
  cp -a "$SODIUM_DIR" "$b"
  (cd "$b" && { [ -x configure ] || ./autogen.sh -s >/dev/null 2>&1 || autoreconf -fi >/dev/null 2>&1; } &&
     ./configure --host=x86_64-w64-mingw32 --prefix="$SODIUM_PREFIX" \
       --disable-shared --enable-static --disable-ssp --with-pic=no \
       CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2" >/dev/null &&
     make -j "$JOBS" >/dev/null && make install >/dev/null)
  touch "$SODIUM_PREFIX/.built"
fi

# ---------------------------------------------------------------------------
# 5. GoogleTest for Windows, from the machine's sources.
GTEST_PREFIX="$DEPS/windows/googletest"
if [ ! -f "$GTEST_PREFIX/.built" ]; then
  log "building googletest for windows"
  b="$DEPS/build/googletest-windows"
  rm -rf "$b" "$GTEST_PREFIX"
  cmake -S /usr/src/googletest -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$HERE/cmake/toolchain-mingw64.cmake" \
    -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" >/dev/null
  cmake --build "$b" -j "$JOBS" >/dev/null
  cmake --install "$b" >/dev/null
  touch "$GTEST_PREFIX/.built"
fi

# ---------------------------------------------------------------------------
# 6. npm packages used by tests as independent oracles (never by the agent).
NPM_PREFIX="$DEPS/npm"
NPM_WANT="@noble/curves@2 @noble/hashes@2"
if [ ! -f "$NPM_PREFIX/.built" ] || [ "$(cat "$NPM_PREFIX/.built")" != "$NPM_WANT" ]; then
  log "installing npm test oracles"
  mkdir -p "$NPM_PREFIX"
  (cd "$NPM_PREFIX" && { [ -f package.json ] || echo '{"private":true}' > package.json; } &&
     npm install --no-audit --no-fund --silent $NPM_WANT >/dev/null)
  echo "$NPM_WANT" > "$NPM_PREFIX/.built"
fi

log "ready in $DEPS"
