#!/usr/bin/env bash
# Whole-process figures for vornik against the simulator:
#   - start-up to exit (a scenario that ends at once: empty standard input, temporary HOME)
#     against a C program that only returns, both timed in one run, as the ratio of medians;
#   - peak resident memory of vornik, of that C program, and of an empty C++ program linked
#     like vornik (libstdc++ and libobjc);
#   - CPU used by vornik while it waits 5 seconds on an open standard input that stays silent;
#   - the desktop binary idle for 5 seconds against a private PulseAudio daemon, session bus
#     (with the fake tray watcher) and Xvfb: its CPU, its peak resident memory against the
#     simulator's, and its exit status after SIGTERM.
# Usage: bench/process.sh [path/to/vornik-sim [path/to/vornik]]
#   (default: builds build-bench/vornik-sim and build-bench/vornik, Release)
# Uses hyperfine when present (installed through apt when running as root), else a shell loop.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-300}
idle_seconds=5

vornik=${1:-}
desktop=${2:-}
if [ -z "$vornik" ] || { [ -z "$desktop" ] && [ "$(uname)" = Linux ]; }; then
    targets=(vornik-sim)
    [ "$(uname)" = Linux ] && targets+=(vornik)
    cmake -S . -B build-bench -DVORNIK_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" >/dev/null
    vornik=${vornik:-build-bench/vornik-sim}
    [ "$(uname)" = Linux ] && desktop=${desktop:-build-bench/vornik}
fi
vornik=$(realpath "$vornik")
[ -n "$desktop" ] && desktop=$(realpath "$desktop")

work=$(mktemp -d /tmp/vornik-process-XXXXXX)
children=()
cleanup() {
    local pid
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/home"
export HOME="$work/home"

# The baselines, built here so that they match this machine's toolchain.
printf 'int main(void) { return 0; }\n' >"$work/bare.c"
cc -O2 "$work/bare.c" -o "$work/bare_c"
printf 'int main() { return 0; }\n' >"$work/bare.cpp"
# --no-as-needed keeps both libraries loaded although nothing in the program uses them.
c++ -O2 "$work/bare.cpp" -o "$work/bare_cxx" -Wl,--no-as-needed -lstdc++ -lobjc

if ! "$vornik" </dev/null >/dev/null 2>"$work/first.err"; then
    echo "vornik failed with an empty scenario:" >&2
    cat "$work/first.err" >&2
    exit 1
fi

if ! command -v hyperfine >/dev/null && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    {
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -qq hyperfine || { apt-get update -qq && apt-get install -y -qq hyperfine; }
    } >/dev/null 2>&1 || true
fi

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== start-up to exit ($runs runs each)"
if command -v hyperfine >/dev/null; then
    # No shell in between; hyperfine gives each run an empty standard input.
    hyperfine -N --warmup 20 --runs "$runs" --style basic --export-json "$work/times.json" \
        "$work/bare_c" "$work/bare_cxx" "$vornik" 2>&1 | grep -E 'Benchmark|Time \(mean'
    medians=$(grep -o '"median": *[0-9.eE+-]*' "$work/times.json" | sed 's/.*: *//')
    c_median=$(sed -n 1p <<<"$medians")
    cxx_median=$(sed -n 2p <<<"$medians")
    vornik_median=$(sed -n 3p <<<"$medians")
    tool="hyperfine -N"
else
    # Each figure includes the shell's fork and exec, which dilutes the ratio.
    for prog in bare_c bare_cxx vornik; do
        path="$work/$prog"
        [ "$prog" = vornik ] && path="$vornik"
        for ((i = 0; i < runs; i++)); do
            t0=$(date +%s%N)
            "$path" </dev/null >/dev/null 2>&1
            t1=$(date +%s%N)
            echo $(((t1 - t0))) >>"$work/$prog.ns"
        done
    done
    c_median=$(median <"$work/bare_c.ns" | awk '{ print $1 / 1e9 }')
    cxx_median=$(median <"$work/bare_cxx.ns" | awk '{ print $1 / 1e9 }')
    vornik_median=$(median <"$work/vornik.ns" | awk '{ print $1 / 1e9 }')
    tool="shell loop with date +%s%N"
fi
startup_ratio=$(awk -v v="$vornik_median" -v c="$c_median" 'BEGIN { printf "%.2f", v / c }')
awk -v c="$c_median" -v x="$cxx_median" -v v="$vornik_median" -v r="$startup_ratio" -v t="$tool" 'BEGIN {
    printf "median: bare C %.3f ms, bare C++ %.3f ms, vornik %.3f ms (%s)\n", c * 1e3, x * 1e3, v * 1e3, t
    printf "start-up ratio vornik / bare C: %s (target <= 3): %s\n", r, (r <= 3 ? "meets" : "MISSES")
    printf "start-up ratio vornik / bare C++: %.2f; bare C++ / bare C: %.2f\n", v / x, x / c
}'

echo "== peak resident memory (median of 5 runs, /usr/bin/time)"
peak_kb() {  # program...
    for _ in 1 2 3 4 5; do
        /usr/bin/time -f '%M' -o "$work/rss" "$@" </dev/null >/dev/null 2>/dev/null
        cat "$work/rss"
    done | median
}
if [ -x /usr/bin/time ]; then
    c_rss=$(peak_kb "$work/bare_c")
    cxx_rss=$(peak_kb "$work/bare_cxx")
    vornik_rss=$(peak_kb "$vornik")
    rss_ratio=$(awk -v v="$vornik_rss" -v x="$cxx_rss" 'BEGIN { printf "%.2f", v / x }')
    echo "peak RSS: bare C ${c_rss} KiB, bare C++ (libstdc++, libobjc) ${cxx_rss} KiB, vornik ${vornik_rss} KiB"
    awk -v r="$rss_ratio" 'BEGIN { printf "peak RSS ratio vornik / bare C++: %s (target <= 2): %s\n", r, (r <= 2 ? "meets" : "MISSES") }'
else
    echo "peak RSS: skipped (/usr/bin/time missing; Debian package 'time')"
fi

echo "== idle: ${idle_seconds} s waiting on a silent, open standard input"
# CPU time of every thread in nanoseconds, from the scheduler's own accounting; falls back to
# the clock-tick figures of /proc/PID/stat.
cpu_ns() {
    local total=0 ns
    if [ -r "/proc/$1/schedstat" ]; then
        for f in /proc/"$1"/task/*/schedstat; do
            read -r ns _ <"$f" || ns=0
            total=$((total + ns))
        done
    else
        local fields
        read -ra fields <"/proc/$1/stat"
        total=$(((fields[13] + fields[14]) * 1000000000 / $(getconf CLK_TCK)))
    fi
    echo "$total"
}
switches() { awk '/ctxt_switches/ { n += $2 } END { print n }' "/proc/$1/status"; }

mkfifo "$work/stdin"
"$vornik" <"$work/stdin" >/dev/null 2>"$work/idle.err" &
pid=$!
exec 3>"$work/stdin"  # the writer stays open and silent, so reads block instead of ending
for _ in $(seq 200); do
    grep -q 'running in the menu bar' "$work/idle.err" && break
    sleep 0.05
done
sleep 0.2  # past start-up
cpu0=$(cpu_ns "$pid")
sw0=$(switches "$pid")
sleep "$idle_seconds"
cpu1=$(cpu_ns "$pid")
sw1=$(switches "$pid")
wchan=$(cat "/proc/$pid/wchan" 2>/dev/null || echo '?')
sim_hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
exec 3>&-  # end of input: the run loop returns and vornik exits
wait "$pid" || true
awk -v a="$cpu0" -v b="$cpu1" -v s="$idle_seconds" -v w0="$sw0" -v w1="$sw1" -v ch="$wchan" 'BEGIN {
    per_second = (b - a) / s / 1e6
    printf "idle CPU: %.3f ms over %d s = %.4f ms per second (target < 1): %s\n", (b - a) / 1e6, s, per_second, (per_second < 1 ? "meets" : "MISSES")
    printf "idle wake-ups: %d context switches in %d s; waiting in %s\n", w1 - w0, s, ch
    printf "(start-up itself used %.3f ms of CPU)\n", a / 1e6
}'
echo "idle peak RSS (VmHWM): vornik ${sim_hwm} KiB"

# ---- The desktop binary ----
[ -n "$desktop" ] || exit 0
echo "== desktop: ${idle_seconds} s idle against private PulseAudio, session bus and Xvfb"
for tool in pulseaudio pactl dbus-daemon; do
    if ! command -v "$tool" >/dev/null; then
        echo "desktop: skipped ($tool missing)"
        exit 0
    fi
done
wait_for() {  # tries (of 50 ms), command...
    local tries=$1
    shift
    for ((i = 0; i < tries; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}
# The daemon as the tests start it: no configuration of the machine's, its own runtime folder,
# a sine source as the microphone.
pulse=$work/pulse
mkdir -m 700 "$pulse"
export XDG_RUNTIME_DIR=$pulse PULSE_STATE_PATH=$pulse/state PULSE_COOKIE=$pulse/cookie
export PULSE_SERVER=unix:$pulse/pulse/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=file:"$pulse/pa.log" \
    --load="module-native-protocol-unix auth-cookie=$pulse/cookie" \
    --load="module-null-sink sink_name=speakers" \
    --load="module-sine-source source_name=mic frequency=440" </dev/null >/dev/null 2>&1 &
children+=($!)
wait_for 400 pactl info || { echo "desktop: pulseaudio did not answer" >&2; exit 1; }
pactl set-default-source mic

dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" --print-address=1 \
    </dev/null >"$work/bus.address" 2>/dev/null &
children+=($!)
wait_for 400 grep -q . "$work/bus.address" || { echo "desktop: no dbus-daemon" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")
tray="no tray watcher"
if /usr/bin/python3 -c 'import gi' 2>/dev/null; then
    /usr/bin/python3 -u tests/helpers/fake_watcher.py </dev/null >"$work/watcher.out" 2>/dev/null &
    children+=($!)
    wait_for 400 grep -q '^ready' "$work/watcher.out" && tray="the fake tray watcher"
fi
# With a display the keyboard can be seen, so no permission retries tick while idle.
display="no display"
unset DISPLAY WAYLAND_DISPLAY
if command -v Xvfb >/dev/null; then
    Xvfb -displayfd 4 -screen 0 320x240x24 -nolisten tcp -noreset 4>"$work/display" \
        </dev/null >/dev/null 2>&1 &
    children+=($!)
    if wait_for 400 grep -q . "$work/display"; then
        export DISPLAY=:$(head -n1 "$work/display")
        display="Xvfb $DISPLAY"
    fi
fi
echo "(against $display and $tray)"

# Under /usr/bin/time when there is one, for a peak over the whole run as for vornik-sim above.
timed=()
[ -x /usr/bin/time ] && timed=(/usr/bin/time -f '%M' -o "$work/desktop.rss")
started=$(date +%s%N)
"${timed[@]}" "$desktop" </dev/null >/dev/null 2>"$work/desktop.err" &
runner=$!
pid=$runner
if [ ${#timed[@]} -gt 0 ]; then
    wait_for 100 pgrep -P "$runner" || { echo "desktop: vornik did not start" >&2; exit 1; }
    pid=$(pgrep -P "$runner")
fi
wait_for 200 grep -q 'running in the menu bar' "$work/desktop.err" ||
    { echo "desktop: vornik did not start:" >&2; cat "$work/desktop.err" >&2; exit 1; }
# Started muted, as by default: start-up is over once the server has the source muted.
wait_for 200 sh -c 'pactl get-source-mute mic | grep -q yes' || true
ready=$(date +%s%N)
sleep 0.2  # past start-up
cpu0=$(cpu_ns "$pid")
sw0=$(switches "$pid")
sleep "$idle_seconds"
cpu1=$(cpu_ns "$pid")
sw1=$(switches "$pid")
wchan=$(cat "/proc/$pid/wchan" 2>/dev/null || echo '?')
threads=$(ls "/proc/$pid/task" | wc -l)
desktop_hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
read -ra fields <"/proc/$pid/stat"
stat_ticks=$((fields[13] + fields[14]))
kill -TERM "$pid"
status=0
wait "$runner" || status=$?
muted_after=$(pactl get-source-mute mic | awk '{ print $2 }')
awk -v a="$cpu0" -v b="$cpu1" -v s="$idle_seconds" -v w0="$sw0" -v w1="$sw1" -v ch="$wchan" \
    -v t="$threads" -v ticks="$stat_ticks" -v up="$(((ready - started) / 1000000))" 'BEGIN {
    per_second = (b - a) / s / 1e6
    printf "desktop idle CPU: %.3f ms over %d s = %.4f ms per second (target 0): %s\n", (b - a) / 1e6, s, per_second, (b == a ? "meets" : "MISSES")
    printf "desktop idle wake-ups: %d context switches in %d s over %d threads; main thread waiting in %s\n", w1 - w0, s, t, ch
    printf "(start-up used %.3f ms of CPU, %d clock ticks in /proc/PID/stat in all; source muted %d ms after the start)\n", a / 1e6, ticks, up
}'
awk -v d="$desktop_hwm" -v v="$sim_hwm" 'BEGIN {
    printf "idle peak RSS (VmHWM): desktop %d KiB, %.2f x vornik-sim idle (%d KiB)\n", d, d / v, v
}'
if [ -s "$work/desktop.rss" ] && [ -n "${vornik_rss:-}" ]; then
    awk -v d="$(tail -n1 "$work/desktop.rss")" -v v="$vornik_rss" 'BEGIN {
        printf "desktop peak RSS, whole run: %d KiB, %.2f x vornik-sim (%d KiB) (target <= 3): %s\n", d, d / v, v, (d <= 3 * v ? "meets" : "MISSES")
    }'
fi
echo "desktop after SIGTERM: exit status $status (expected 0); source muted: $muted_after (expected no)"
