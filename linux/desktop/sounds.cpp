#include "sounds.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

namespace vornik::desktop {
namespace {

// A tone: its pitch glides (or steps) from `from` to `to` Hz, shaped by a linear attack and an
// exponential decay, with optional overtones, tremolo and breath noise.
struct Voice {
    std::string_view name;
    int milliseconds;
    double from, to;
    int steps;  // 0 glides, n > 0 moves in n equal steps
    double attack_ms, decay_ms;
    std::array<std::array<double, 2>, 3> partials;  // {ratio to the pitch, level}; level 0 ends
    double tremolo_hz, tremolo_depth;
    double noise;
};

constexpr std::array<Voice, Sounds::NAMES.size()> VOICES{{
    {"Pop", 70, 600, 180, 0, 1, 18, {{{1, 1}}}, 0, 0, 0},
    {"Tink", 90, 3400, 3400, 0, 0.5, 20, {{{1, 1}, {2.76, 0.3}}}, 0, 0, 0},
    {"Funk", 260, 196, 196, 0, 5, 120, {{{1, 1}, {3, 0.33}, {5, 0.2}}}, 8, 0.3, 0},
    {"Glass", 380, 1568, 1568, 0, 1, 150, {{{1, 1}, {2.32, 0.5}, {4.25, 0.25}}}, 0, 0, 0},
    {"Ping", 320, 1175, 1175, 0, 1, 110, {{{1, 1}}}, 0, 0, 0},
    {"Purr", 300, 123, 123, 0, 15, 300, {{{1, 1}, {2, 0.5}}}, 28, 0.8, 0},
    {"Submarine", 400, 370, 330, 0, 20, 200, {{{1, 1}, {2, 0.2}}}, 0, 0, 0},
    {"Bottle", 200, 523, 540, 0, 12, 90, {{{1, 1}, {3, 0.15}}}, 0, 0, 0},
    {"Hero", 400, 523, 784, 3, 5, 400, {{{1, 1}, {2, 0.25}}}, 0, 0, 0},
    {"Blow", 250, 260, 260, 0, 60, 120, {{{1, 1}}}, 0, 0, 0.6},
}};

constexpr double PEAK = 0.5;               // of full scale, so the server's mixing never clips
constexpr double FADE_MS = 5;              // a short fade at the end instead of a click
constexpr const char* PREFIX = "vornik-";  // the server's sample cache is shared by all clients

int index_of(std::string_view name) {
    const auto it = std::find(Sounds::NAMES.begin(), Sounds::NAMES.end(), name);
    return it == Sounds::NAMES.end() ? -1 : static_cast<int>(it - Sounds::NAMES.begin());
}

std::string sample_name(std::string_view name) {
    return PREFIX + std::string(name);
}

}  // namespace

Sounds::Sounds(Pulse& pulse) : pulse_(pulse) {}

bool Sounds::exists(std::string_view name) {
    return index_of(name) >= 0;
}

std::vector<int16_t> Sounds::synthesise(std::string_view name) {
    const int i = index_of(name);
    if (i < 0) return {};
    const Voice& v = VOICES[static_cast<std::size_t>(i)];
    const std::size_t frames = static_cast<std::size_t>(v.milliseconds) * RATE / 1000;
    std::vector<double> wave(frames);
    double phase = 0;  // in cycles of the pitch, so glides stay continuous
    uint32_t seed = 0x9e3779b9u;
    double breath = 0;
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / RATE;
        const double ms = t * 1000;
        const double along = ms / v.milliseconds;
        const double shape =
            v.steps > 0 ? std::floor(along * v.steps) / std::max(1, v.steps - 1) : along;
        const double pitch = v.from * std::pow(v.to / v.from, std::min(1.0, shape));
        phase += pitch / RATE;
        double s = 0;
        for (const auto& [ratio, level] : v.partials)
            if (level > 0) s += level * std::sin(2 * std::numbers::pi * ratio * phase);
        if (v.noise > 0) {
            seed = seed * 1664525u + 1013904223u;
            const double white = static_cast<double>(seed >> 8) / (1u << 24) * 2 - 1;
            breath += 0.15 * (white - breath);  // a soft low-pass: breath, not hiss
            s += v.noise * 4 * breath;
        }
        double envelope =
            ms < v.attack_ms ? ms / v.attack_ms : std::exp(-(ms - v.attack_ms) / v.decay_ms);
        if (v.tremolo_hz > 0)
            envelope *=
                1 - v.tremolo_depth * 0.5 * (1 - std::cos(2 * std::numbers::pi * v.tremolo_hz * t));
        const double left = v.milliseconds - ms;
        if (left < FADE_MS) envelope *= left / FADE_MS;
        wave[n] = s * envelope;
    }
    double top = 0;
    for (double s : wave) top = std::max(top, std::abs(s));
    std::vector<int16_t> pcm(frames);
    for (std::size_t n = 0; n < frames; ++n)
        pcm[n] = static_cast<int16_t>(std::lround(wave[n] / top * PEAK * 32767));
    return pcm;
}

int32_t Sounds::play(std::string_view name, float volume) {
    const int i = index_of(name);
    if (i < 0) return NO_SUCH_SOUND;
    if (int32_t status = stop(name)) return status;
    const std::string sample = sample_name(name);
    Playing& playing = playing_[static_cast<std::size_t>(i)];
    int32_t status = pulse_.play_sample(sample, volume, playing.sink_input);
    if (status == PULSE_NO_SUCH_SAMPLE) {
        // Not on this server yet: the first play here, or the server restarted since.
        const std::vector<int16_t> pcm = synthesise(name);
        status = pulse_.upload_sample(sample, pcm.data(), pcm.size(), RATE);
        if (status == 0) status = pulse_.play_sample(sample, volume, playing.sink_input);
    }
    playing.session = pulse_.session();
    return status;
}

int32_t Sounds::stop(std::string_view name) {
    const int i = index_of(name);
    if (i < 0) return NO_SUCH_SOUND;
    Playing& playing = playing_[static_cast<std::size_t>(i)];
    const uint32_t sink_input = std::exchange(playing.sink_input, NO_INDEX);
    // A stream of an earlier connection ended with it; its number may be another's now.
    if (sink_input == NO_INDEX || playing.session != pulse_.session()) return 0;
    const int32_t status = pulse_.kill_sink_input(sink_input);
    return status == PULSE_NO_SUCH_STREAM ? 0 : status;
}

}  // namespace vornik::desktop
