// Counts heap allocations made through operator new, for tests and benchmarks that prove a
// path allocates nothing. Linking tests/alloc_count.cpp replaces the global allocation
// functions of that binary.
#pragma once

#include <atomic>
#include <cstdint>

namespace vornik::test {

// Calls of operator new so far in this process.
uint64_t allocations() noexcept;

}  // namespace vornik::test
