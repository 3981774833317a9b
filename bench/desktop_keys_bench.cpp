// The desktop keyboard's translation, which runs for every key typed on an X11 desktop before
// anything reaches the program.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>

#include "allocs.h"
#include "keys.h"

namespace vornik::bench {
namespace {

struct Raw {
    unsigned keycode;
    bool down;
};

// Typing with the modifiers of a Mac in use: letters (dropped), the left Control under the
// right one, and F13 with a repeat (Debian's evdev keycodes).
constexpr std::array<Raw, 16> TYPING = {{
    {38, true},
    {38, false},
    {37, true},
    {105, true},
    {105, false},
    {37, false},
    {191, true},
    {191, true},
    {191, false},
    {134, true},
    {134, false},
    {50, true},
    {56, true},
    {56, false},
    {50, false},
    {9, true},
}};
static_assert((TYPING.size() & (TYPING.size() - 1)) == 0, "indexed with a mask");

void BM_KeyTranslate(benchmark::State& state) {
    desktop::KeyTranslator translator({{"LCTL", 37},
                                       {"RCTL", 105},
                                       {"LALT", 64},
                                       {"RALT", 108},
                                       {"LWIN", 133},
                                       {"RWIN", 134},
                                       {"FK13", 191},
                                       {"FK14", 192},
                                       {"FK15", 193}});
    size_t i = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        const Raw& raw = TYPING[i++ & (TYPING.size() - 1)];
        benchmark::DoNotOptimize(translator.translate(raw.keycode, raw.down));
    }
    report_allocations(state, before);
}
BENCHMARK(BM_KeyTranslate);

}  // namespace
}  // namespace vornik::bench
