// Shared test fixtures: a fresh simulated world per test, and readable views of what the
// program did to it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sim.h"
#include "state_builder.h"

namespace vornik::test {

// Each test starts in the default world, or in one built from world commands.
class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::install_script(""); }
    static void world(std::string_view script) { sim::install_script(script); }
    static std::vector<std::string> output() { return sim::take_output(); }
};

inline std::string fourcc_text(UInt32 code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(code >> shift));
    return s;
}

// One CoreAudio call as a line: "get 1 dIn /glob/0 -> 0", "has 42 mute/inpt/0 -> yes",
// "set 42 volm/inpt/1 = 0.5 -> 0". Qualifier and size are checked to be the ones every call
// must pass (none, 4 bytes), and spelled out only when they differ.
inline std::string describe(const sim::AudioCall& c) {
    std::string s = c.kind == sim::AudioCall::Get   ? "get "
                    : c.kind == sim::AudioCall::Has ? "has "
                                                    : "set ";
    s += std::to_string(c.object) + " " + fourcc_text(c.address.mSelector) + "/" +
         fourcc_text(c.address.mScope) + "/" + std::to_string(c.address.mElement);
    if (c.kind != sim::AudioCall::Has && (c.qualifier_size != 0 || !c.qualifier_null))
        s += " qualifier!";
    if (c.kind != sim::AudioCall::Has && c.data_size != 4)
        s += " size=" + std::to_string(c.data_size);
    if (c.written_u32) s += " = " + std::to_string(*c.written_u32);
    if (c.written_f32) s += " = " + sim::format_float(*c.written_f32);
    if (c.kind == sim::AudioCall::Has)
        s += c.status != 0 ? " -> yes" : " -> no";
    else
        s += " -> " + std::to_string(c.status);
    return s;
}

inline std::vector<std::string> audio_log() {
    std::vector<std::string> lines;
    for (const auto& c : sim::audio_calls()) lines.push_back(describe(c));
    sim::clear_audio_calls();
    return lines;
}

// The titles of the items of `menu` that carry a check mark, comma-separated.
inline std::string marks(appkit::Menu menu) {
    std::string text;
    for (long i = 0; i < menu.number_of_items(); ++i) {
        const appkit::MenuItem item = menu.item_at_index(i);
        if (item.state() == 0) continue;
        if (!text.empty()) text += ",";
        text += item.title().utf8();
    }
    return text;
}

// A simulated world plus a temporary HOME and an autorelease pool, as the run loop gives each
// handler.
class StateTest : public SimTest {
  protected:
    TempHome home;
    objc::AutoreleasePool pool;
};

// The lines a call wrote to standard error.
template <class F>
std::vector<std::string> stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    const std::string text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace vornik::test
