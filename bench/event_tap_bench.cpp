// The keyboard path: the tap callback that runs ahead of every keystroke, against the least
// any callback can do.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <optional>

#include "allocs.h"
#include "app_state.h"
#include "event_tap.h"
#include "hotkeys.h"
#include "internal.h"
#include "objc.h"
#include "sim.h"
#include "support.h"

namespace vornik::bench {
namespace {

constexpr CGEventType KEY_DOWN = kCGEventKeyDown;
constexpr CGEventType FLAGS_CHANGED = kCGEventFlagsChanged;

// Ordinary typing and modifier use, none of it a press of Fn, Right Command or F13: letters,
// auto-repeats (also of F13), and the left Shift and Command keys going down and up.
constexpr std::array<sim::TapEvent, 8> NON_PRESS = {{
    {KEY_DOWN, 0, 0, 0},                              // a
    {KEY_DOWN, 0, 0, 1},                              // a, repeating
    {FLAGS_CHANGED, kCGEventFlagMaskShift, 56, 0},    // left Shift down
    {KEY_DOWN, kCGEventFlagMaskShift, 1, 0},          // S
    {FLAGS_CHANGED, 0, 56, 0},                        // left Shift up
    {FLAGS_CHANGED, kCGEventFlagMaskCommand, 55, 0},  // left Command down
    {FLAGS_CHANGED, 0, 55, 0},                        // left Command up
    {KEY_DOWN, 0, 105, 1},                            // F13, repeating
}};
static_assert((NON_PRESS.size() & (NON_PRESS.size() - 1)) == 0, "indexed with a mask");

// The stream as the events the simulator hands to a tap.
struct Stream {
    std::array<VornikSimEvent, NON_PRESS.size()> events;
    Stream() {
        for (std::size_t i = 0; i < NON_PRESS.size(); ++i) events[i].data = NON_PRESS[i];
    }
    VornikSimEvent& at(std::size_t i) noexcept { return events[i & (NON_PRESS.size() - 1)]; }
};

// The hotkeys the non-press stream is measured with, one of each kind.
constexpr int HOTKEY_ROWS[] = {0, 1, 4};  // Fn, Right Command, F13

// A world, a HOME, a state in APP and the tap installed, for the length of one benchmark.
class Running {
  public:
    explicit Running(const Hotkey& hotkey) {
        quiet_world();
        objc::AutoreleasePool pool;
        store_in_app(make_state(hotkey));
        install_tap();             // once per process; later calls find it installed
        sim::clear_audio_calls();  // what start-up did to the microphone
    }

  private:
    TempHome home_;
};

// The least a tap callback can do: read the three values every callback must read, through
// the same accessors, and hand the event back.
[[gnu::noinline]] CGEventRef floor_callback(CGEventTapProxy /*proxy*/, CGEventType type,
                                            CGEventRef event, void* /*user_info*/) noexcept {
    uint64_t flags = CGEventGetFlags(event);
    int64_t keycode = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
    int64_t autorepeat = CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat);
    benchmark::DoNotOptimize(type);
    benchmark::DoNotOptimize(flags);
    benchmark::DoNotOptimize(keycode);
    benchmark::DoNotOptimize(autorepeat);
    return event;
}

void BM_TapFloor(benchmark::State& state) {
    Stream stream;
    std::size_t i = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        VornikSimEvent& e = stream.at(i++);
        CGEventRef returned = floor_callback(nullptr, e.data.type, &e, nullptr);
        benchmark::DoNotOptimize(returned);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_TapFloor);

void BM_TapCallbackNonPress(benchmark::State& state) {
    Running running(HOTKEYS[state.range(0)]);
    Stream stream;
    std::size_t i = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        VornikSimEvent& e = stream.at(i++);
        CGEventRef returned = tap_callback(nullptr, e.data.type, &e, nullptr);
        benchmark::DoNotOptimize(returned);
    }
    report_allocations(state, before);
    if (!sim::audio_calls().empty()) state.SkipWithError("a non-press event reached the mute");
}
BENCHMARK(BM_TapCallbackNonPress)
    ->ArgName("hotkey")
    ->Arg(HOTKEY_ROWS[0])
    ->Arg(HOTKEY_ROWS[1])
    ->Arg(HOTKEY_ROWS[2]);

void BM_HandleEventNonPress(benchmark::State& state) {
    TempHome home;
    quiet_world();
    objc::AutoreleasePool pool;
    AppState app = make_state(HOTKEYS[state.range(0)]);
    sim::clear_audio_calls();
    std::size_t i = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        const sim::TapEvent& e = NON_PRESS[i++ & (NON_PRESS.size() - 1)];
        app.handle_event(e.type, e.flags, e.keycode, e.autorepeat);
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
    if (!sim::audio_calls().empty()) state.SkipWithError("a non-press event reached the mute");
}
BENCHMARK(BM_HandleEventNonPress)
    ->ArgName("hotkey")
    ->Arg(HOTKEY_ROWS[0])
    ->Arg(HOTKEY_ROWS[1])
    ->Arg(HOTKEY_ROWS[2]);

// Every event is a press: F13 needs no release in between. Each one mutes or unmutes the
// simulated microphone, changes the icon and restarts the sound.
void BM_TapCallbackPress(benchmark::State& state) {
    Running running(HOTKEYS[4]);
    VornikSimEvent press{{KEY_DOWN, 0, HOTKEYS[4].keycode, 0}};
    std::optional<objc::AutoreleasePool> pool;
    pool.emplace();
    sim::clear_audio_calls();
    tap_callback(nullptr, KEY_DOWN, &press, nullptr);
    if (sim::audio_calls().empty()) state.SkipWithError("the press did not reach the mute");
    std::size_t i = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        CGEventRef returned = tap_callback(nullptr, KEY_DOWN, &press, nullptr);
        benchmark::DoNotOptimize(returned);
        // Keep the simulator's call record and the pool from growing without bound.
        if ((++i & 1023) == 0) {
            sim::clear_audio_calls();
            pool.reset();
            pool.emplace();
        }
    }
    report_allocations(state, before);
    pool.reset();
    if (sim::autoreleased_without_pool() != 0) state.SkipWithError("autoreleased without a pool");
}
BENCHMARK(BM_TapCallbackPress);

}  // namespace
}  // namespace vornik::bench
