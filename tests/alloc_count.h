// Counts heap allocations made through operator new, and the bytes they hold, for tests and
// benchmarks that prove a path allocates nothing or stays within a bound. Linking
// tests/alloc_count.cpp replaces the global allocation functions of that binary.
#pragma once

#include <atomic>
#include <cstdint>

namespace vornik::test {

// Calls of operator new so far in this process.
uint64_t allocations() noexcept;

// Bytes held now by blocks from operator new, as the allocator sizes them (at least what was
// asked for).
uint64_t live_bytes() noexcept;

// The most bytes held at once since the last restart_peak_bytes() (or the start), which sets
// the peak to what is held now.
uint64_t peak_bytes() noexcept;
void restart_peak_bytes() noexcept;

}  // namespace vornik::test
