// The global allocation functions of the binary this is linked into, replaced by ones that
// count every call and forward to malloc and free (so sanitizers still see every block). Block
// sizes come from the allocator itself, so nothing is stored beside a block.
#include "alloc_count.h"

#if __has_include(<malloc/malloc.h>)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <cstdlib>
#include <new>

namespace {

// The counters are constant-initialised, so allocations made before main, by other static objects,
// are counted too. Relaxed order is enough because no other data is published through them.
std::atomic<uint64_t> ALLOCATIONS{0};
std::atomic<uint64_t> LIVE_BYTES{0};
std::atomic<uint64_t> PEAK_BYTES{0};

// What the allocator set aside for the block at `p`.
std::size_t block_size(void* p) {
#if __has_include(<malloc/malloc.h>)
    return malloc_size(p);
#else
    return malloc_usable_size(p);
#endif
}

void* counted(void* p) {
    // The allocator's size is used instead of the requested one, so that release can subtract the
    // same number without being told it. If 20 bytes were asked for and 32 set aside, 32 is added
    // now and 32 taken off later.
    const uint64_t size = block_size(p);
    const uint64_t live = LIVE_BYTES.fetch_add(size, std::memory_order_relaxed) + size;
    uint64_t peak = PEAK_BYTES.load(std::memory_order_relaxed);
    // A failed exchange reloads `peak`. With live 500 and peak 400, another thread may store 600
    // first; the exchange then fails, peak becomes 600 and the loop ends without lowering it.
    while (live > peak &&
           !PEAK_BYTES.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void release(void* p) {
    if (p == nullptr) return;
    // The size must be read before free, while the block still exists.
    LIVE_BYTES.fetch_sub(block_size(p), std::memory_order_relaxed);
    std::free(p);
}

// The call is counted once, before the first attempt, however often the loop retries and even if
// it ends in an exception.
void* allocate(std::size_t size) {
    ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a real pointer for size zero.
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) return counted(p);
        // As the standard asks, the handler runs and the allocation is tried again until it
        // succeeds, the handler throws or no handler is installed.
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    std::size_t alignment = static_cast<std::size_t>(align);
    // posix_memalign refuses alignments below the size of a pointer. With 8-byte pointers, a
    // request for 4 is raised to 8, which also satisfies 4.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (size == 0) size = 1;
    for (;;) {
        void* p = nullptr;
        if (posix_memalign(&p, alignment, size) == 0) return counted(p);
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

// Gives the nothrow forms their contract: bad_alloc, or whatever a new-handler throws, becomes
// null.
template <class F>
void* or_null(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return or_null([&] { return allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return or_null([&] { return allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t align) {
    return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocate_aligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return or_null([&] { return allocate_aligned(size, align); });
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return or_null([&] { return allocate_aligned(size, align); });
}

// Every delete form ends in release, because free accepts blocks from both malloc and
// posix_memalign. Size and alignment arguments are not needed.
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}

uint64_t vornik::test::allocations() noexcept {
    return ALLOCATIONS.load(std::memory_order_relaxed);
}

uint64_t vornik::test::live_bytes() noexcept {
    return LIVE_BYTES.load(std::memory_order_relaxed);
}

uint64_t vornik::test::peak_bytes() noexcept {
    return PEAK_BYTES.load(std::memory_order_relaxed);
}

void vornik::test::restart_peak_bytes() noexcept {
    // The load and the store are two steps, so call this while no other thread allocates.
    PEAK_BYTES.store(LIVE_BYTES.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
