// Muting and unmuting the default input device, through its switch and through the volume
// fallback.
#include <benchmark/benchmark.h>

#include <cstddef>

#include "allocs.h"
#include "mute.h"
#include "sim.h"
#include "support.h"

namespace vornik::bench {
namespace {

// Argument 0: a device with a mute switch; 1: a device with only channel volumes.
void BM_SetDefaultInputMuted(benchmark::State& state) {
    quiet_world(state.range(0) == 0);
    if (set_default_input_muted(true) || set_default_input_muted(false))
        state.SkipWithError("the simulated device refused");
    std::size_t i = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        auto error = set_default_input_muted((i & 1) == 0);
        benchmark::DoNotOptimize(error);
        // The simulator records every call; keep that record from growing without bound.
        if ((++i & 1023) == 0) sim::clear_audio_calls();
    }
    report_allocations(state, before);
}
BENCHMARK(BM_SetDefaultInputMuted)->ArgName("fallback")->Arg(0)->Arg(1);

}  // namespace
}  // namespace vornik::bench
