#!/usr/bin/env bash
# Decodes a zstd patch of a SIZE MiB file (default 512) from its previous version, as the launcher will:
# the speed and the anonymous memory of transfer_decode_bench, beside `zstd -d --patch-from` on the same
# patch. The pair is made here: random bytes, then the same with bytes changed every 4 MiB and 64 KiB inserted.
#
#   bench/transfer_decode.sh [build directory] [SIZE_MIB]     (defaults: build 512)
#
# The build directory needs the bench program: cmake --build <dir> --target transfer_decode_bench
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_enter_namespaces "$@"

build=$(realpath "${1:-build}")
size=${2:-512}
bench=$(bench_program "$build" transfer_decode_bench)
bench_make_work $((size * 5 + 256))

openssl rand -out "$work/old" $((size * 1048576))
cp "$work/old" "$work/new"
for ((mib = 1; mib < size; mib += 4)); do
  printf 'changed' | dd of="$work/new" bs=1 seek=$((mib * 1048576)) conv=notrunc status=none
done
head -c 65536 /dev/urandom >"$work/inserted"
{ head -c $((size * 524288)) "$work/new"; cat "$work/inserted"; tail -c +$((size * 524288 + 1)) "$work/new"; } >"$work/next"
target_size=$(stat -c %s "$work/next")
target_hash=$(sha256sum "$work/next" | cut -d' ' -f1)

echo "Making the patch (zstd -3 --long --patch-from)..."
zstd -q -3 --long=31 --patch-from="$work/old" "$work/next" -o "$work/patch"
echo "patch: $(stat -c %s "$work/patch") bytes for a file of $target_size"

"$bench" "$work/patch" "$work/old" "$target_size" "$target_hash" "$work/out"
start=$(now)
zstd -q -d --long=31 --patch-from="$work/old" "$work/patch" -o "$work/out-cli"
end=$(now)
echo "zstd -d --patch-from: $(elapsed "$start" "$end") s"
cmp "$work/out" "$work/next"
