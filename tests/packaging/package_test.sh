#!/usr/bin/env bash
# package_test.sh <package.sh> <build-dir> <work-dir> <version> <local-server> <java: yes|no>
#
# tools/package.sh makes a tarball of the installed tree and a .deb, the same bytes on every run with one
# SOURCE_DATE_EPOCH; both hold the whole tree, and a pkg-config consumer built against either one,
# unpacked in a place of its own, reports usage.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PACKAGE=$1 BUILD=$2 WORK=$3 VERSION=$4 SERVER=$5 JAVA=$6
rm -rf "$WORK"
mkdir -p "$WORK"
failures=0
fail() { echo "FAIL $*" >&2; failures=$((failures + 1)); }

# Two runs with the same SOURCE_DATE_EPOCH give byte-identical packages.
export SOURCE_DATE_EPOCH=1767139200
"$PACKAGE" "$BUILD" "$WORK/out"
"$PACKAGE" "$BUILD" "$WORK/again" >/dev/null 2>&1
for file in "$WORK"/out/*; do
  cmp -s "$file" "$WORK/again/$(basename "$file")" || fail "$(basename "$file") differs between two runs"
done
TARBALL=$WORK/out/quorvel-$VERSION-linux-$(uname -m).tar.gz
[ -f "$TARBALL" ] || { fail "no $(basename "$TARBALL")"; exit 1; }

# Unpacked trees to try: name | folder that plays the prefix
mkdir -p "$WORK/tar"
tar -C "$WORK/tar" -xzf "$TARBALL"
TREES=("tarball|$WORK/tar/quorvel-$VERSION-linux-$(uname -m)")
[ "$(ls "$WORK/tar")" = "quorvel-$VERSION-linux-$(uname -m)" ] || fail "the tarball has more than one top folder"

if command -v dpkg-deb >/dev/null; then
  DEB=$WORK/out/quorvel_${VERSION}_$(dpkg --print-architecture).deb
  if [ -f "$DEB" ]; then
    [ "$(dpkg-deb -f "$DEB" Package)" = quorvel ] || fail "the .deb is not named quorvel"
    [ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "the .deb's version is not $VERSION"
    if command -v dpkg-shlibdeps >/dev/null; then
      dpkg-deb -f "$DEB" Depends | grep -q 'libcurl' || fail "the .deb does not depend on libcurl"
    fi
    dpkg-deb -x "$DEB" "$WORK/deb"
    TREES+=("deb|$WORK/deb/usr")
  else
    fail "no $(basename "$DEB") although dpkg-deb is present"
  fi
fi

for tree in "${TREES[@]}"; do
  name=${tree%%|*} prefix=${tree#*|}
  "$HERE/check_layout.sh" "$prefix" "$VERSION" "$JAVA" || fail "$name: the unpacked tree is incomplete"
  if "$HERE/consumer.sh" make "$prefix" "$WORK/consumer-$name" "$SERVER" "$VERSION" >"$WORK/consumer-$name.log" 2>&1; then
    echo "ok   $name: the pkg-config consumer builds and reports usage"
  else
    cat "$WORK/consumer-$name.log" >&2
    fail "$name: the pkg-config consumer failed"
  fi
done
[ "$failures" -eq 0 ]
