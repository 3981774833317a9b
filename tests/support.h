// Shared test fixtures: a fresh simulated world per test, and readable views of what the
// program did to it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sim.h"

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
    if (c.kind != sim::AudioCall::Has && c.data_size != 4) s += " size=" + std::to_string(c.data_size);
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

}  // namespace vornik::test

#include <stdlib.h>

#include <filesystem>

#include "app_state.h"
#include "delegate.h"
#include "status_menu.h"

namespace vornik::test {

// HOME pointed at a fresh temporary folder for the life of the object.
class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/vornik-home-XXXXXX";
        dir_ = mkdtemp(tmpl);
        if (const char* old = getenv("HOME")) old_ = old;
        setenv("HOME", dir_.c_str(), 1);
    }
    ~TempHome() {
        if (old_)
            setenv("HOME", old_->c_str(), 1);
        else
            unsetenv("HOME");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path config() const {
        return dir_ / "Library/Application Support/Vornik/config";
    }

private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

// An AppState wired to a freshly built status item and menu in the current simulated world,
// as start-up makes it, before the settings are applied.
inline AppState make_state(float volume = 1.0f, const Hotkey& hotkey = HOTKEYS[0],
                           bool live_default = false) {
    StatusMenu status = make_status_item();
    objc::Ref<appkit::Object> delegate = make_delegate();
    build_menu(status, delegate.get());
    AppState state;
    state.hotkey = hotkey;
    state.volume = volume;
    state.live_default = live_default;
    state.status_item = status.status_item;
    state.button = status.button;
    state.delegate = delegate;
    state.muted_default_item = status.muted_default_item;
    state.live_default_item = status.live_default_item;
    state.hotkey_menu = status.hotkey_menu;
    state.sound_menu = status.sound_menu;
    state.volume_menu = status.volume_menu;
    state.live_icon = status.live_icon;
    state.muted_icon = status.muted_icon;
    // The status item keeps its menu; the state keeps the rest.
    return state;
}

// Puts `state` into the main thread's slot, replacing whatever it held.
inline void store_in_app(AppState state) {
    APP.borrow([&](std::optional<AppState>& slot) {
        slot.reset();
        slot.emplace(std::move(state));
    });
}

inline void empty_app() {
    APP.borrow([](std::optional<AppState>& slot) { slot.reset(); });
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
