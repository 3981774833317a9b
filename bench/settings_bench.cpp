// The settings file: loading it at start-up, and the volume's text in both directions.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "allocs.h"
#include "settings.h"
#include "support.h"

namespace vornik::bench {
namespace {

// Start-up's read of the file: as the program writes it (mib:0), or grown to that many MiB of
// ordinary short lines, which the reader gets through a piece at a time.
void BM_LoadSettings(benchmark::State& state) {
    TempHome home;
    // What the program writes after the user chose a few things.
    save_settings(true, "right_option", "Glass", 0.65f);
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    if (bytes > 0) {
        std::string block;
        while (block.size() < 64 * 1024) block += "sound=Glass\r\ncolour=red\nvolume=0.65\n";
        std::ofstream out(home.config(), std::ios::binary | std::ios::app);
        for (std::size_t written = 0; written < bytes; written += block.size()) out << block;
    }
    if (load_settings().hotkey != "right_option") state.SkipWithError("the file was not read");
    const auto file_bytes = static_cast<int64_t>(std::filesystem::file_size(home.config()));
    const uint64_t before = allocations();
    for (auto _ : state) {
        Settings settings = load_settings();
        benchmark::DoNotOptimize(settings);
    }
    report_allocations(state, before);
    state.SetBytesProcessed(state.iterations() * file_bytes);
}
BENCHMARK(BM_LoadSettings)->ArgName("mib")->Arg(0)->Arg(64);

// The named volumes and a value that needs all nine digits.
constexpr std::array<float, 4> VOLUME_VALUES = {0.3f, 0.65f, 1.0f, 0.123456791f};
constexpr std::array<std::string_view, 4> VOLUME_TEXTS = {"0.3", "0.65", "1", "0.123456791"};

void BM_FormatVolume(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        std::string text = format_volume(VOLUME_VALUES[i++ & 3]);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormatVolume);

void BM_ParseVolume(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        auto value = parse_volume(VOLUME_TEXTS[i++ & 3]);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ParseVolume);

}  // namespace
}  // namespace vornik::bench
