#!/usr/bin/env bash
# subproject.sh subdirectory|fetchcontent <source-dir> <work-dir> <local-server>
#
# Builds subproject-consumer/, which takes the SDK into its own build with add_subdirectory or with
# FetchContent (from a local archive of the sources: no network), and runs it against a local usage server.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
HOW=$1 SOURCE=$(cd "$2" && pwd) WORK=$3 SERVER=$4
CMAKE=${CMAKE:-cmake}
JOBS=${QV_SUBPROJECT_JOBS:-4}
rm -rf "$WORK"
mkdir -p "$WORK"

args=(-DQV_HOW="$HOW")
case $HOW in
  subdirectory) args+=(-DQUORVEL_SOURCE="$SOURCE") ;;
  fetchcontent)
    # The sources as a release archive holds them: no build folders, no version control.
    tar -C "$SOURCE" --exclude=./build --exclude=./dist --exclude=./.git -czf "$WORK/quorvel-src.tar.gz" .
    args+=(-DQUORVEL_URL="file://$WORK/quorvel-src.tar.gz")
    ;;
  *) echo "unknown way $HOW" >&2; exit 2 ;;
esac
"$CMAKE" -S "$HERE/subproject-consumer" -B "$WORK/build" -G Ninja "${args[@]}"
"$CMAKE" --build "$WORK/build" -j "$JOBS"
exec "$HERE/run_with_server.sh" "$SERVER" "$WORK/server" "$WORK/build/subproject_consumer"
