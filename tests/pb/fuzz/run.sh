#!/usr/bin/env bash
# Builds pb's fuzz targets with clang (libFuzzer, ASan, UBSan) in a build of their own, replays the seed
# corpus and the inputs kept in kept/, then fuzzes each target for FUZZ_SECONDS (default 60).
# FUZZ_BUILD_DIR: the build folder (default build-fuzz at the top of the tree).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
secs=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON -DPB_FUZZ=ON > /dev/null
cmake --build "$build" -j"$(nproc)" --target pb_fuzz_load pb_fuzz_decode
bin=$build/tests/pb/fuzz
sets=$build/tests/pb
work=$build/fuzz-work
rm -rf "$work"
mkdir -p "$work/seed-load" "$work/seed-decode" "$work/load" "$work/decode" "$work/artifacts"

# Seeds: the tests' descriptor sets and protoc's own descriptor.proto as one; messages protoc encodes
# from seeds.txt, behind the two bytes that pick the type and the options.
cp "$sets"/*.pb "$work/seed-load/"
(cd "$work" && protoc --include_imports -o seed-load/descriptor.pb google/protobuf/descriptor.proto)
i=0
while IFS=$'\t' read -r sel type proto text; do
  i=$((i + 1))
  printf "\\x$(printf %02x "$sel")\\x00" > "$work/seed-decode/$i"
  printf '%s\n' "$text" | protoc -I"$here/.." --encode="$type" "$proto" >> "$work/seed-decode/$i"
done < "$here/seeds.txt"

# A smaller quarantine than the default: each input of the load target makes and closes a whole state.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=32}
for t in load decode; do
  kept=()
  [ -d "$here/kept/$t" ] && kept=("$here/kept/$t")
  echo "pb_fuzz_$t: replaying the seeds and the kept inputs"
  "$bin/pb_fuzz_$t" -runs=0 -artifact_prefix="$work/artifacts/$t-" "$work/seed-$t" "${kept[@]}" 2> "$work/$t-replay.log" ||
    { tail -n 60 "$work/$t-replay.log"; exit 1; }
  tail -n 1 "$work/$t-replay.log"
  echo "pb_fuzz_$t: fuzzing for ${secs}s"
  "$bin/pb_fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$t-" "$work/$t" "$work/seed-$t" "${kept[@]}" 2> "$work/$t.log" ||
    { tail -n 60 "$work/$t.log"; exit 1; }
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$work/$t.log" | tr '\n' ' '
  echo
done
