#!/usr/bin/env bash
# Builds vornik and runs it (Linux: against the simulator) or its tests.
#   scripts/dev.sh run        build and start vornik-sim (the simulator), interactive here
#   scripts/dev.sh desktop    build and start the real Linux program (X11, PulseAudio, a tray)
#   scripts/dev.sh test       build and run every test
#   scripts/dev.sh sanitize   the same, built with AddressSanitizer and UBSan
#   scripts/dev.sh bench      build and run the benchmarks
# Missing Debian packages are installed first when running as root.
set -euo pipefail
cd "$(dirname "$0")/.."

need_packages() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v g++ >/dev/null || missing+=(g++)
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    [ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
    [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
    [ -d "$(g++ -print-file-name=include 2>/dev/null)/objc" ] || missing+=(libobjc-12-dev)
    command -v pkg-config >/dev/null || missing+=(pkg-config)
    # The desktop world's services, and the real components its tests start.
    local pc
    for pc in libpulse:libpulse-dev gio-2.0:libglib2.0-dev x11:libx11-dev xi:libxi-dev \
              xtst:libxtst-dev; do
        pkg-config --exists "${pc%%:*}" 2>/dev/null || missing+=("${pc#*:}")
    done
    local tool
    for tool in pulseaudio:pulseaudio pactl:pulseaudio-utils parec:pulseaudio-utils sox:sox \
                dbus-daemon:dbus-daemon Xvfb:xvfb xkbcomp:x11-xkb-utils notify-send:libnotify-bin; do
        command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
    done
    /usr/bin/python3 -c 'import gi' 2>/dev/null || missing+=(python3-gi)
    if [ ${#missing[@]} -gt 0 ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "missing packages: ${missing[*]} (install them, or run as root)" >&2
            exit 1
        fi
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            $(printf '%s\n' "${missing[@]}" | sort -u) >/dev/null
    fi
}

jobs=$(nproc 2>/dev/null || echo 2)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

configure() {  # build-dir, extra cmake flags...
    local dir=$1
    shift
    cmake -S . -B "$dir" -DVORNIK_WERROR="$werror" "$@" >/dev/null
}

mode=${1:-run}
need_packages
case "$mode" in
    run)
        configure build
        cmake --build build -j "$jobs" --target vornik-sim
        exec ./build/vornik-sim
        ;;
    desktop)
        configure build
        cmake --build build -j "$jobs" --target vornik
        exec ./build/vornik
        ;;
    test)
        configure build
        cmake --build build -j "$jobs"
        ctest --test-dir build --output-on-failure -j "$jobs"
        ;;
    sanitize)
        # Exported before building too: test discovery runs the sanitized test binary.
        export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        configure build-sanitize -DVORNIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
        cmake --build build-sanitize -j "$jobs"
        ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
        ;;
    bench)
        configure build-bench -DVORNIK_BENCH=ON -DCMAKE_BUILD_TYPE=Release
        cmake --build build-bench -j "$jobs" --target vornik_bench vornik-sim
        shift
        ./build-bench/bench/vornik_bench "$@"
        ;;
    *)
        echo "usage: scripts/dev.sh run|desktop|test|sanitize|bench" >&2
        exit 2
        ;;
esac
