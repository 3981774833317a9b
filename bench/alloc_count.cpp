// Replaces the global allocation functions with counting ones that forward to malloc and free.
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace vornik::bench {

// Every operator new here goes through counted or counted_aligned, which add one to ALLOCATIONS
// before asking the C heap for memory, and the throwing forms then pass the result through
// or_throw. Frees leave the count alone, so it is a running total and a caller takes the
// difference of two readings.
std::atomic<uint64_t> ALLOCATIONS{0};

}  // namespace vornik::bench

namespace {

void* counted(std::size_t size) noexcept {
    // Relaxed order is enough: no thread's increment is lost, and no other data is published
    // through the count.
    vornik::bench::ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which or_throw would report as a failed allocation, so an empty
    // request asks for one byte.
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_aligned(std::size_t size, std::align_val_t align) noexcept {
    vornik::bench::ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    const auto alignment = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    // Size 20 with alignment 16 gives 35 / 16 * 16 = 32; size 0 rounds to 0 and takes one whole
    // alignment instead.
    return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

// Only the throwing forms call this; the nothrow forms hand the null to their caller.
void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    return or_throw(counted(size));
}
void* operator new[](std::size_t size) {
    return or_throw(counted(size));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return or_throw(counted_aligned(size, align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return or_throw(counted_aligned(size, align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_aligned(size, align);
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
// Memory from aligned_alloc is released by plain free, so the alignment is not needed here.
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
