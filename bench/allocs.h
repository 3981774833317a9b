// Heap allocations made through operator new by anything in this process (counted by the
// tests' counter, linked into this binary too), so that a benchmark can report how many one
// iteration made.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

#include "alloc_count.h"

namespace vornik::bench {

inline uint64_t allocations() noexcept {
    return test::allocations();
}

// Sets the "allocs" counter to the allocations made since `before`, per iteration.
inline void report_allocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
}

}  // namespace vornik::bench
