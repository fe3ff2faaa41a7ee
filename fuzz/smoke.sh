#!/usr/bin/env bash
# The fuzz smoke run of CI: builds every libFuzzer target with clang 16 in
# build/fuzz and runs each for a few seconds on its corpus, so a target that
# no longer builds, has no seeds, or crashes on them (or soon after) fails.
# Targets are found by name: fuzz/<name>_fuzz.cpp is fuzz_<name>, seeded from
# fuzz/corpus/<name>/, with fuzz/<name>.dict as its dictionary when present.
#   fuzz/smoke.sh [seconds per target, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
build=build/fuzz
jobs=$(nproc)

names=()
for source in fuzz/*_fuzz.cpp; do
  names+=("$(basename "$source" _fuzz.cpp)")
done

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQUILLMAR_FUZZ=ON -DQUILLMAR_FUZZ_OPT=-O0 -DQUILLMAR_BUILD_TESTS=OFF -DQUILLMAR_BUILD_BENCH=OFF >/dev/null
# By name: a source without its target fails the build here.
cmake --build "$build" -j "$jobs" --target "${names[@]/#/fuzz_}"

# New inputs go to a scratch folder, never into the checked-in corpus.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"
failed=0
for name in "${names[@]}"; do
  exe="$build/fuzz/fuzz_$name"
  corpus="fuzz/corpus/$name"
  if [ ! -x "$exe" ]; then
    echo "fuzz: $name: fuzz_$name was not built (quillmar_fuzz_target($name) in fuzz/CMakeLists.txt?)" >&2
    failed=1
    continue
  fi
  if [ -z "$(ls -A "$corpus" 2>/dev/null)" ]; then
    echo "fuzz: $name: no seeds in $corpus" >&2
    failed=1
    continue
  fi
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=("-dict=fuzz/$name.dict")
  mkdir "$scratch/$name"
  log="$scratch/$name.log"
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "${dict[@]}" "$scratch/$name" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $name: ${runs:-?} runs in ${seconds} s, no finding" >&2
  else
    echo "fuzz: $name FAILED (input kept under $artifacts):" >&2
    grep -v '^#\|^INFO:' "$log" | tail -n 40 >&2
    failed=1
  fi
done
exit "$failed"
