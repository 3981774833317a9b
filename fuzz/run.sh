#!/usr/bin/env bash
# Builds the settings fuzz target with clang's libFuzzer, AddressSanitizer and UBSan, and runs
# it for SECONDS (default 60) from the seed corpus. Exits non-zero on any finding; the input
# that triggered it is left in the artifacts folder printed at the end.
#   fuzz/run.sh [SECONDS]
# BUILD_DIR (default build-fuzz) holds the binary, the working corpus and the artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${BUILD_DIR:-build-fuzz}

cxx=""
for candidate in clang++-14 clang++; do
    if command -v "$candidate" >/dev/null; then
        cxx=$candidate
        break
    fi
done
if [ -z "$cxx" ]; then
    echo "fuzz: no clang++ found (install clang and libclang-rt-14-dev)" >&2
    exit 1
fi

mkdir -p "$build/corpus" "$build/artifacts"
# Only the settings unit and the catalogue it normalises hotkeys with: no simulator is linked.
# The settings unit includes platform.h, which declares the stand-ins' interfaces on GCC's
# Objective-C runtime headers; -idirafter finds those without shadowing clang's own headers.
gcc_include=$(gcc -print-file-name=include)
"$cxx" -std=c++20 -g -O1 -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    -Isrc -Ilinux/standins -idirafter "$gcc_include" \
    fuzz/settings_fuzz.cpp src/settings.cpp src/hotkeys.cpp -o "$build/settings_fuzz"

# New inputs go to the first folder only, so the seeds in the repository stay as they are.
status=0
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/settings_fuzz" "$build/corpus" fuzz/corpus \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1 || status=$?

if [ "$status" -ne 0 ]; then
    echo "fuzz: finding, reproducer(s) in $build/artifacts/:" >&2
    ls -l "$build/artifacts/" >&2
    exit "$status"
fi
echo "fuzz: no finding in ${seconds}s"
