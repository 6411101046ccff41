#!/usr/bin/env bash
# Packs an installed tree of a finished build:
#   tools/package.sh <build-dir> <out-dir>
# writes <out-dir>/quorvel-<version>-<os>-<arch>.tar.gz (one top folder of the same name holding lib/,
# include/, share/; unpack it anywhere) and, where dpkg-deb exists, <out-dir>/quorvel_<version>_<arch>.deb
# installing under /usr. SOURCE_DATE_EPOCH, when set, fixes the file times inside both; QUORVEL_MAINTAINER
# overrides the Debian package's maintainer; CMAKE names the cmake to install with.
set -euo pipefail
CMAKE=${CMAKE:-cmake}

if [ $# -ne 2 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: tools/package.sh <build-dir> <out-dir>   (the build dir of a finished build)" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
mkdir -p "$2"
OUT=$(cd "$2" && pwd)

if grep -Eq '^QV_SANITIZE:[A-Z]*=.+' "$BUILD/CMakeCache.txt"; then
  echo "$BUILD is a sanitizer build; package a normal one" >&2
  exit 1
fi
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[ -n "$VERSION" ] || { echo "no project version in $BUILD/CMakeCache.txt" >&2; exit 1; }
ENDPOINT=$(sed -n 's/^QV_DEFAULT_ENDPOINT:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
case $ENDPOINT in
  *.invalid/* | *.invalid)
    echo "warning: the built-in default endpoint is $ENDPOINT; clients that name no endpoint cannot reach" \
      "a server (configure with -DQV_DEFAULT_ENDPOINT=https://<host>/api for a release)" >&2 ;;
esac
case $(uname -s) in
  Linux) OS=linux ;;
  Darwin) OS=macos ;;
  *) OS=$(uname -s | tr '[:upper:]' '[:lower:]') ;;
esac
ARCH=$(uname -m)
NAME=quorvel-$VERSION-$OS-$ARCH
EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}

STAGE=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT

# --- tarball: the relocatable tree under one top folder ---------------------------------------------
"$CMAKE" --install "$BUILD" --prefix "$STAGE/tar/$NAME" --strip >/dev/null
if tar --version 2>/dev/null | grep -q 'GNU tar'; then
  tar -C "$STAGE/tar" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$EPOCH" \
    -czf "$OUT/$NAME.tar.gz" "$NAME"
else
  # bsdtar (macOS) has no --sort or --mtime; the archive is complete but not reproducible.
  tar -C "$STAGE/tar" --uid 0 --gid 0 -czf "$OUT/$NAME.tar.gz" "$NAME"
fi
echo "$OUT/$NAME.tar.gz"

# --- Debian package ---------------------------------------------------------------------------------
if [ "$OS" != linux ] || ! command -v dpkg-deb >/dev/null; then
  echo "no .deb: dpkg-deb is not available here" >&2
  exit 0
fi
DEB_ARCH=$(dpkg --print-architecture)
ROOT=$STAGE/deb/root
DESTDIR=$ROOT "$CMAKE" --install "$BUILD" --prefix /usr --strip >/dev/null
mkdir -p "$ROOT/DEBIAN"

DEPENDS=
if command -v dpkg-shlibdeps >/dev/null; then
  # dpkg-shlibdeps wants a source package around the files it looks at; a minimal one does.
  mkdir -p "$STAGE/deb/src/debian"
  printf 'Source: quorvel\n\nPackage: quorvel\nArchitecture: any\n' >"$STAGE/deb/src/debian/control"
  DEPENDS=$(cd "$STAGE/deb/src" && find "$ROOT/usr/lib" -maxdepth 1 -type f -name '*.so*' -print0 |
    xargs -0 dpkg-shlibdeps -O 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
else
  echo "warning: dpkg-shlibdeps (dpkg-dev) is missing; the .deb declares no dependencies" >&2
fi

{
  echo "Package: quorvel"
  echo "Version: $VERSION"
  echo "Architecture: $DEB_ARCH"
  echo "Maintainer: ${QUORVEL_MAINTAINER:-Quorvel SDK packaging <packaging@quorvel.invalid>}"
  echo "Section: libs"
  echo "Priority: optional"
  [ -n "$DEPENDS" ] && echo "Depends: $DEPENDS"
  echo "Installed-Size: $(du -sk --exclude=DEBIAN "$ROOT" | cut -f1)"
  echo "Description: usage reporting and diagnostic logging SDK"
  echo " libquorvel (a C interface whose every answer is a JSON text), its header, CMake package and"
  echo " pkg-config file, the Java bridge libquorvel_jni and quorvel.jar."
} >"$ROOT/DEBIAN/control"
# The SDK library has a SONAME of its own; tell dpkg so that ldconfig runs on install and removal.
echo "activate-noawait ldconfig" >"$ROOT/DEBIAN/triggers"
find "$ROOT" -exec touch -h -d "@$EPOCH" {} +
dpkg-deb --root-owner-group -Zgzip --build "$ROOT" "$OUT/quorvel_${VERSION}_${DEB_ARCH}.deb" >/dev/null
echo "$OUT/quorvel_${VERSION}_${DEB_ARCH}.deb"
