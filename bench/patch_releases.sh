#!/usr/bin/env bash
# What a release costs a player with patches, measured on real successive releases of real programs: for
# each pair (an old and a new build of one file) it prints
#   - the bytes on the wire: the whole file, the publisher's compressed copy and patch (varnholt-publish
#     --patches at its default level), `zstd -19 --long --patch-from=OLD NEW` and `bsdiff OLD NEW`;
#   - the apply speed (MB/s of output) of the launcher's decoder (transfer_decode_bench) beside
#     `zstd -d --patch-from`, and the decoder's peak anonymous memory;
#   - the publisher's time for the new release (compressed copy, patch, both checked by decoding again);
#   - the time to play over loopback limited to 50 Mbit/s (tc tbf): the test launcher built with patches
#     (varnholt-launcher-test-patches, whatever the build's VARNHOLT_UPDATE_PATCHES) starts with the old
#     build installed, updates to the new one and boots it; once with the transfer index served (it
#     fetches the patch) and once with the index removed (the same launcher fetches the whole file).
#
#   bench/patch_releases.sh [build directory] [old varnholt-launcher]     (default build directory: build)
#
# The pairs: the two newest versions apt knows (bookworm and its updates and security suites) of each
# package in `packages` below, one file of each (9 to 26 MB). They are fetched with `apt-get download` into
# <build>/bench-releases/ on the first run (after one `apt-get update` when a version is missing) and
# reused later; nothing is installed. The launcher's own pair: OLD (the second argument, any build of
# varnholt-launcher) and <build>/app/varnholt-launcher, both stripped as the package ships them. One way
# to get an older launcher: git worktree add --detach /tmp/old-launcher <commit>, then in it
#   cmake -S . -B build -DVARNHOLT_BUILD_TESTS=OFF && cmake --build build --target varnholt-launcher
# and pass /tmp/old-launcher/build/app/varnholt-launcher (git worktree remove /tmp/old-launcher after).
# Without it the launcher's pair is left out.
#
# Each file gets the same two-line shell header in both builds (the launcher boots the client image it
# installed; the header reports the start and exits, so a library or server can stand in for a client);
# every tool compares the files with the header.
#
# Needs root (it makes its own network and mount namespaces: nginx, Xvfb, the link limit and every file
# vanish with them), zstd, bsdiff (Debian's package bsdiff; without it that column says so), tc, Xvfb,
# nginx, and in the build directory:
#   cmake --build <dir> --target varnholt-publish transfer_decode_bench varnholt-launcher-test-patches
# Takes about 12 minutes on two busy cores (the publisher, zstd and bsdiff run at nice 19; run it all with nice -n 19).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"
source "$here/../scripts/private-tmp.sh"

# package|file in the package
packages=(
  "mariadb-server-core|usr/sbin/mariadbd"
  "openjdk-17-jre-headless|usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so"
  "postgresql-15|usr/lib/postgresql/15/bin/postgres"
)

build=$(realpath "${1:-build}")
old_launcher=${2:+$(realpath "$2")}
cache="$build/bench-releases"

# The two newest versions apt offers of PACKAGE in Debian's order, older first.
newest_two_versions() {
  local version newest="" second=""
  while read -r version; do
    if [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; then
      second=$newest newest=$version
    elif [ "$version" != "$newest" ] && { [ -z "$second" ] || dpkg --compare-versions "$version" gt "$second"; }; then
      second=$version
    fi
  done < <(apt-cache madison "$1" | awk -F'|' '{ gsub(/ /, "", $2); print $2 }')
  if [ -n "$second" ]; then
    printf '%s\n' "$second" "$newest"
  fi
}

# fetch_release PACKAGE VERSION FILE: prints the path of FILE of that version in the cache, fetching it.
apt_updated=
fetch_release() {
  local dir="$cache/$1/$2" tmp
  if [ ! -f "$dir/$(basename "$3")" ]; then
    tmp=$(mktemp -d "$cache/fetch-XXXXXX")
    if ! (cd "$tmp" && apt-get download -q "$1=$2" >/dev/null 2>&1) && [ -z "$apt_updated" ]; then
      apt-get update -q >/dev/null
      apt_updated=1
      (cd "$tmp" && apt-get download -q "$1=$2" >/dev/null)
    fi
    dpkg-deb -x "$tmp"/*.deb "$tmp/x"
    mkdir -p "$dir"
    cp "$tmp/x/$3" "$dir/"
    rm -rf "$tmp"
  fi
  echo "$dir/$(basename "$3")"
}

if [ "${VARNHOLT_BENCH_INSIDE:-}" != 1 ]; then
  # Outside the namespaces, where apt reaches the archive: the pairs as "name|old|new" lines.
  [ "$(id -u)" -eq 0 ] || { echo "run as root (the benchmark makes its own namespaces)" >&2; exit 1; }
  mkdir -p "$cache"
  pairs=()
  for entry in "${packages[@]}"; do
    package=${entry%%|*} file=${entry#*|}
    mapfile -t versions < <(newest_two_versions "$package")
    if [ ${#versions[@]} -lt 2 ]; then
      apt-get update -q >/dev/null
      apt_updated=1
      mapfile -t versions < <(newest_two_versions "$package")
    fi
    if [ ${#versions[@]} -lt 2 ]; then
      echo "apt offers fewer than two versions of $package: left out" >&2
      continue
    fi
    echo "Release pair: $package ${versions[0]} -> ${versions[1]} ($file)"
    pairs+=("$(basename "$file") ${versions[0]} -> ${versions[1]}|$(fetch_release "$package" "${versions[0]}" "$file")|$(fetch_release "$package" "${versions[1]}" "$file")")
  done
  if [ -n "$old_launcher" ]; then
    mkdir -p "$cache/varnholt-launcher"
    strip -o "$cache/varnholt-launcher/old" "$old_launcher"
    strip -o "$cache/varnholt-launcher/new" "$build/app/varnholt-launcher"
    pairs+=("varnholt-launcher (stripped)|$cache/varnholt-launcher/old|$cache/varnholt-launcher/new")
  else
    echo "No older launcher given: the launcher's own pair is left out (see the header of $0)."
  fi
  VARNHOLT_BENCH_PAIRS=$(printf '%s\n' "${pairs[@]}")
  export VARNHOLT_BENCH_PAIRS
fi

bench_enter_namespaces "$@"

publish=$build/tools/varnholt-publish
launcher=$build/app/varnholt-launcher-test-patches
decoder=$(bench_program "$build" transfer_decode_bench)
for program in "$publish" "$launcher"; do
  [ -x "$program" ] || { echo "missing $program: build it in $build" >&2; exit 1; }
done
have_bsdiff=1
command -v bsdiff >/dev/null || have_bsdiff=

private_tmp "$build" "$here"
private_keymap_directory
bench_make_work 2048
xvfb_pid=
stop_all() {
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
  bench_cleanup
}
trap stop_all EXIT

mkdir -m 1777 -p /tmp/.X11-unix
exec {display_fd}>"$work/display-number"
Xvfb -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec {display_fd}>&-
for _ in $(seq 600); do
  [ -s "$work/display-number" ] && break
  sleep 0.05
done
[ -s "$work/display-number" ] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display-number")" GDK_BACKEND=x11 NO_AT_BRIDGE=1

mkdir "$work/docroot"
bench_start_nginx "$work/docroot" "/" log
# A link like a player's: 50 Mbit/s, Ethernet-sized packets. Only this namespace's loopback.
ip link set lo mtu 1500
limit_link() { tc qdisc add dev lo root tbf rate 50mbit burst 32kb latency 50ms; }
unlimit_link() { tc qdisc del dev lo root 2>/dev/null || true; }

mb() { calc "$1 / 1000000"; }
percent() { calc "100 * $1 / $2"; }

# as_client SOURCE TARGET: SOURCE behind a header that reports the start and exits.
as_client() {
  printf '#!/bin/sh\necho "$0" >>"$VARNHOLT_BENCH_PLAYED"; exit 0\n' >"$2"
  cat "$1" >>"$2"
}

# run_launcher HOME: starts the test launcher with that HOME; sets $play_seconds, $played, $fetched (what
# nginx sent, file by file) and $fetched_bytes.
run_launcher() {
  local start log_before
  log_before=$(wc -l <"$work/nginx/access.log")
  : >"$work/played"
  start=$(now)
  HOME="$1" VARNHOLT_BENCH_PLAYED="$work/played" timeout 600 "$launcher" </dev/null >"$work/console" 2>&1 || true
  play_seconds=$(elapsed "$start" "$(now)")
  played=$(basename "$(tail -n1 "$work/played")")
  fetched=$(tail -n +"$((log_before + 1))" "$work/nginx/access.log" |
    awk '$4 == 200 || $4 == 206 { n = split($2, p, "/"); printf "%s%s %s", sep, p[n], $5; sep = ", " }')
  fetched_bytes=$(tail -n +"$((log_before + 1))" "$work/nginx/access.log" | awk '{ n += $5 } END { print n + 0 }')
}

# decode_median PATCH BASE NEW: sets $ours_mbs (median of three), $ours_anon_mib (the most) and $zstd_mbs.
decode_median() {
  local size hash speeds=() anon=0 line a i start times=()
  size=$(stat -c %s "$3")
  hash=$(sha256sum "$3" | cut -d' ' -f1)
  for i in 1 2 3; do
    line=$("$decoder" "$1" "$2" "$size" "$hash" "$work/decoded")
    cmp -s "$work/decoded" "$3" || { echo "the decoder gave other bytes than $3" >&2; exit 1; }
    speeds+=("$(echo "$line" | sed -E 's/.*\(([0-9.]+) MiB\/s.*/\1/')")
    a=$(echo "$line" | sed -E 's/.*memory \+([0-9.]+) MiB.*/\1/')
    anon=$(awk -v a="$a" -v b="$anon" 'BEGIN { print (a > b) ? a : b }')
    rm -f "$work/decoded"
    start=$(now)
    zstd -q -d --long=31 --patch-from="$2" "$1" -o "$work/decoded"
    times+=("$(elapsed "$start" "$(now)")")
    rm -f "$work/decoded"
  done
  ours_mbs=$(calc "$(median "${speeds[@]}") * 1.048576")
  ours_anon_mib=$anon
  zstd_mbs=$(calc "$size / 1000000 / $(median "${times[@]}")")
}

rows=()
measure_pair() {
  local name=$1 dir="$work/pair" src docs old_hash new_hash size start publish_seconds
  rm -rf "$dir" "$work/docroot/downloads" "$work/docroot/.varnholt-publish"
  mkdir -p "$dir/source"
  as_client "$2" "$dir/old"
  as_client "$3" "$dir/new"
  size=$(stat -c %s "$dir/new")
  old_hash=$(sha256sum "$dir/old" | cut -d' ' -f1)
  new_hash=$(sha256sum "$dir/new" | cut -d' ' -f1)
  echo
  echo "== $name: $(stat -c %s "$dir/old") -> $size bytes"

  # Release 1 published and installed by the launcher over the unlimited link.
  cp "$dir/old" "$dir/source/tessar_v3_client_0001"
  nice -n 19 "$publish" --patches "$dir/source" "$work/docroot" >"$dir/publish-1.txt"
  mkdir "$dir/home-installed"
  run_launcher "$dir/home-installed"
  [ "$played" = tessar_v3_client_0001 ] || { echo "the first start booted '$played'" >&2; cat "$work/console" >&2; exit 1; }

  # Release 2: the publishing time is that of this run (compressed copy, patch, both decoded again).
  cp "$dir/new" "$dir/source/tessar_v3_client_0002"
  start=$(now)
  nice -n 19 "$publish" --patches "$dir/source" "$work/docroot" >"$dir/publish-2.txt"
  publish_seconds=$(elapsed "$start" "$(now)")
  grep -E '^(Patch from|Compressed copies|Transfers made)' "$dir/publish-2.txt" | sed 's/^/  publisher: /'
  docs="$work/docroot/downloads/tessar_v3"
  local ours_patch="$docs/transfers/$new_hash-$old_hash.zst" ours_copy="$docs/transfers/$new_hash.zst"
  local patch_bytes=- copy_bytes=-
  [ -f "$ours_patch" ] && patch_bytes=$(stat -c %s "$ours_patch")
  [ -f "$ours_copy" ] && copy_bytes=$(stat -c %s "$ours_copy")

  start=$(now)
  nice -n 19 zstd -q -19 --long --patch-from="$dir/old" "$dir/new" -o "$dir/zstd.patch" 2>"$dir/zstd.txt"
  local zstd_seconds zstd_bytes bsdiff_bytes=- bsdiff_seconds=-
  zstd_seconds=$(elapsed "$start" "$(now)")
  zstd_bytes=$(stat -c %s "$dir/zstd.patch")
  if [ -n "$have_bsdiff" ]; then
    start=$(now)
    nice -n 19 bsdiff "$dir/old" "$dir/new" "$dir/bsdiff.patch"
    bsdiff_seconds=$(elapsed "$start" "$(now)")
    bsdiff_bytes=$(stat -c %s "$dir/bsdiff.patch")
    rm -f "$dir/bsdiff.patch"
  fi
  echo "  zstd -19 --long --patch-from: $zstd_seconds s; bsdiff: $bsdiff_seconds s (both at nice 19)"

  local decode_patch=$ours_patch
  [ -f "$decode_patch" ] || decode_patch=$dir/zstd.patch
  decode_median "$decode_patch" "$dir/old" "$dir/new"

  # Time to play over the limited link, from the same installation of release 1 each time.
  limit_link
  cp -a "$dir/home-installed" "$dir/home-patch"
  run_launcher "$dir/home-patch"
  local patch_play=$play_seconds patch_fetched=$fetched patch_fetched_bytes=$fetched_bytes
  [ "$played" = tessar_v3_client_0002 ] && cmp -s "$dir/home-patch/.Varnholt/executables/tessar_v3_client_0002" "$dir/new" ||
    { echo "the update with the index did not install and boot release 2 ('$played')" >&2; cat "$work/console" >&2; exit 1; }
  grep -E "^(Patching|Fetching) " "$work/console" | sed 's/^/  launcher: /' || true
  mv "$docs/transfer_index_linux32.txt.gz" "$dir/index-aside"
  cp -a "$dir/home-installed" "$dir/home-whole"
  run_launcher "$dir/home-whole"
  local whole_play=$play_seconds whole_fetched=$fetched whole_fetched_bytes=$fetched_bytes
  [ "$played" = tessar_v3_client_0002 ] && cmp -s "$dir/home-whole/.Varnholt/executables/tessar_v3_client_0002" "$dir/new" ||
    { echo "the update without the index did not install and boot release 2 ('$played')" >&2; cat "$work/console" >&2; exit 1; }
  unlimit_link
  echo "  fetched with the index: $patch_fetched"
  echo "  fetched without it:     $whole_fetched"

  local size_vs_zstd=-
  [ "$patch_bytes" != - ] && size_vs_zstd=$(printf '%+.1f%%' "$(calc "100 * $patch_bytes / $zstd_bytes - 100")")
  rows+=("$(printf '%s|%.1f|%s|%s|%s|%s|%s|%.0f / %.0f|%.1f|%.1f|%.1f / %.1f|%.2f / %.2f (%.1fx)' "$name" "$(mb "$size")" \
    "$(share "$patch_bytes" "$size")" "$(share "$copy_bytes" "$size")" "$(share "$zstd_bytes" "$size")" \
    "$(share "$bsdiff_bytes" "$size")" "$size_vs_zstd" "$ours_mbs" "$zstd_mbs" "$ours_anon_mib" \
    "$publish_seconds" "$(mb "$whole_fetched_bytes")" "$(mb "$patch_fetched_bytes")" "$whole_play" "$patch_play" "$(calc "$whole_play / $patch_play")")")
  rm -rf "$dir"
}

# share BYTES SIZE: "BYTES (P%)", or "-" when there is none.
share() {
  [ "$1" = - ] && { echo -; return; }
  printf '%d (%.1f%%)' "$1" "$(percent "$1" "$2")"
}

while IFS='|' read -r name old new; do
  [ -n "$name" ] && measure_pair "$name" "$old" "$new"
done <<<"$VARNHOLT_BENCH_PAIRS"

echo
echo "Launcher: $launcher (built with patches)"
[ -n "$have_bsdiff" ] || echo "bsdiff is not installed (apt-get install bsdiff): its column is empty"
echo "Timings on $(nproc) cores at the load of the moment (uptime: $(uptime | sed 's/.*load/load/'))"
{
  echo "pair|MB|our patch|our compressed copy|zstd -19 --long patch|bsdiff|ours vs zstd|apply MB/s ours / zstd -d|anon MiB|publish s|MB sent whole / index|play s whole / index (speed-up)"
  printf '%s\n' "${rows[@]}"
  echo "goal||||||within +5%|>= 300|<= 64 for 1 GiB|||>= 5x"
} | column -t -s '|'
echo "(memory for a 1 GiB image: bench/transfer_decode.sh $build 1024)"
