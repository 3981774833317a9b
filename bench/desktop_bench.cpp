// One mute change of the default input device through the desktop world's CoreAudio object
// model, against a PulseAudio daemon of the benchmark's own: the write and the server's answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "audio.h"
#include "pulse.h"
#include "pulse_fixture.h"

namespace vornik::bench {
namespace {

// Starts a daemon, looks up the default input device, then times alternating mute writes to it and
// reports their median beside the benchmark's own mean. A failed start, a failed lookup or a
// device id of 0 skips the run before anything is timed.
void BM_DesktopSetMute(benchmark::State& state) {
    test::PulseDaemon daemon;
    if (auto failure = daemon.start()) {
        state.SkipWithError(failure->c_str());
        return;
    }
    desktop::Pulse pulse{daemon.server()};
    desktop::DesktopAudio audio{pulse};
    sim::AudioValue value;
    const sim::AudioTarget default_input{1, sim::AudioProperty::DefaultInputDevice, 0};
    if (audio.read(default_input, value) != 0 || std::get<UInt32>(value) == 0) {
        state.SkipWithError("no default input device");
        return;
    }
    const sim::AudioTarget mute{std::get<UInt32>(value), sim::AudioProperty::Mute, 0};
    std::vector<double> round_trips;
    // Room for 1,048,576 samples up front, so the vector does not reallocate between writes until
    // then.
    round_trips.reserve(1 << 20);
    UInt32 muted = 1;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (audio.write(mute, muted) != 0) state.SkipWithError("the server refused");
        round_trips.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                .count());
        // Flips 1 to 0 and back, so each write asks for the opposite of the one before.
        muted ^= 1;
    }
    if (round_trips.empty()) return;
    // With four samples this is index 2, the third smallest; nth_element puts that value there
    // without a full sort.
    const auto middle = round_trips.begin() + static_cast<std::ptrdiff_t>(round_trips.size() / 2);
    std::nth_element(round_trips.begin(), middle, round_trips.end());
    state.counters["median_us"] = *middle;
}
// Wall time, because the daemon's share of the work is not in this process's CPU time.
BENCHMARK(BM_DesktopSetMute)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornik::bench
