// Heap allocations made through operator new by anything in this process, counted so that a
// benchmark can report how many one iteration made.
#pragma once

#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

namespace vornik::bench {

extern std::atomic<uint64_t> ALLOCATIONS;

inline uint64_t allocations() noexcept {
    return ALLOCATIONS.load(std::memory_order_relaxed);
}

// Sets the "allocs" counter to the allocations made since `before`, per iteration.
inline void report_allocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
}

}  // namespace vornik::bench
