// The X11 keyboard of the desktop world: raw X key events in, the events a Mac's tap delivers
// out. The translator alone, then the listener against a private Xvfb driven through XTEST.
#include <glib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dbus_fixture.h"
#include "keys.h"
#include "x_fixture.h"

namespace vornik::test {
namespace {

using desktop::KeyListener;
using desktop::KeyNames;
using desktop::KeyTranslator;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Debian's evdev keymap, as Xvfb has it.
const KeyNames EVDEV = {{"LCTL", 37},  {"RCTL", 105}, {"LALT", 64},  {"RALT", 108}, {"LWIN", 133},
                        {"RWIN", 134}, {"FK13", 191}, {"FK14", 192}, {"FK15", 193}};

std::string describe(const sim::TapEvent& e) {
    const char* kind = e.type == 12 ? "flags" : e.type == 10 ? "down" : e.type == 11 ? "up" : "?";
    char text[64];
    std::snprintf(text, sizeof text, "%s %lld 0x%llx%s", kind, static_cast<long long>(e.keycode),
                  static_cast<unsigned long long>(e.flags), e.autorepeat != 0 ? " repeat" : "");
    return text;
}

struct Step {
    unsigned keycode;
    bool down;
};
constexpr bool DN = true, UP = false;

struct TranslatorCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;
};

void PrintTo(const TranslatorCase& c, std::ostream* os) {
    *os << c.name;
}

class TranslatorTable : public ::testing::TestWithParam<TranslatorCase> {};

TEST_P(TranslatorTable, DeliversWhatAMacKeyboardDoes) {
    KeyTranslator translator(EVDEV);
    std::vector<std::string> events;
    for (const Step& s : GetParam().steps)
        if (const auto e = translator.translate(s.keycode, s.down)) events.push_back(describe(*e));
    EXPECT_THAT(events, ElementsAreArray(GetParam().events));
}

// Flags: 0x100 non-coalesced on every event; Control 0x40000 (left 0x1, right 0x2000), Option
// 0x80000 (left 0x20, right 0x40), Command 0x100000 (left 0x8, right 0x10).
INSTANTIATE_TEST_SUITE_P(
    Sequences, TranslatorTable,
    ::testing::Values(
        TranslatorCase{
            "RightControl", {{105, DN}, {105, UP}}, {"flags 62 0x42100", "flags 62 0x100"}},
        TranslatorCase{
            "RightOption", {{108, DN}, {108, UP}}, {"flags 61 0x80140", "flags 61 0x100"}},
        TranslatorCase{
            "RightCommand", {{134, DN}, {134, UP}}, {"flags 54 0x100110", "flags 54 0x100"}},
        // The shared mask stays while the twin is held; only the key's own bit goes.
        TranslatorCase{
            "LeftThenRightControlRightReleasedFirst",
            {{37, DN}, {105, DN}, {105, UP}, {37, UP}},
            {"flags 59 0x40101", "flags 62 0x42101", "flags 62 0x40101", "flags 59 0x100"}},
        TranslatorCase{
            "RightThenLeftCommandLeftReleasedFirst",
            {{134, DN}, {133, DN}, {133, UP}, {134, UP}},
            {"flags 54 0x100110", "flags 55 0x100118", "flags 55 0x100110", "flags 54 0x100"}},
        TranslatorCase{
            "LeftOptionUnderRightOption",
            {{108, DN}, {64, DN}, {108, UP}, {64, UP}},
            {"flags 61 0x80140", "flags 58 0x80160", "flags 61 0x80120", "flags 58 0x100"}},
        TranslatorCase{
            "ModifiersOfDifferentKinds",
            {{105, DN}, {108, DN}, {134, DN}, {105, UP}},
            {"flags 62 0x42100", "flags 61 0xc2140", "flags 54 0x1c2150", "flags 62 0x180150"}},
        // A modifier never repeats on a Mac; an F-key does, marked as such.
        TranslatorCase{"ModifierRepeatDropped",
                       {{105, DN}, {105, DN}, {105, UP}},
                       {"flags 62 0x42100", "flags 62 0x100"}},
        TranslatorCase{
            "F13PressRepeatRelease",
            {{191, DN}, {191, DN}, {191, DN}, {191, UP}},
            {"down 105 0x100", "down 105 0x100 repeat", "down 105 0x100 repeat", "up 105 0x100"}},
        TranslatorCase{"F14AndF15CarryTheHeldModifiers",
                       {{105, DN}, {192, DN}, {192, UP}, {105, UP}, {193, DN}, {193, UP}},
                       {"flags 62 0x42100", "down 107 0x42100", "up 107 0x42100", "flags 62 0x100",
                        "down 113 0x100", "up 113 0x100"}},
        // A letter, the shifts, Escape, F16, a keycode without a key: nothing the program could
        // take for a hotkey.
        TranslatorCase{"OtherKeysDropped",
                       {{38, DN},
                        {38, UP},
                        {50, DN},
                        {62, DN},
                        {62, UP},
                        {50, UP},
                        {9, DN},
                        {9, UP},
                        {194, DN},
                        {194, UP},
                        {255, DN},
                        {255, UP}},
                       {}},
        TranslatorCase{"OtherKeysDoNotDisturbAHeldModifier",
                       {{105, DN}, {38, DN}, {38, UP}, {105, UP}},
                       {"flags 62 0x42100", "flags 62 0x100"}},
        // Out of X's range, or released without ever going down (held before listening began).
        TranslatorCase{"UnknownKeycodesAndStrayReleases",
                       {{0, DN}, {0, UP}, {256, DN}, {256, UP}, {100000, DN}, {105, UP}, {191, UP}},
                       {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyTranslator, KeysWithoutANameAreDroppedAndRenamedKeysFollow) {
    KeyTranslator translator({{"RCTL", 105}});
    EXPECT_FALSE(translator.translate(191, DN));  // no FK13 in this keymap
    translator.translate(191, UP);
    // FK13 moved to 105; RCTL went away.
    translator.set_names({{"FK13", 105}});
    ASSERT_TRUE(translator.translate(105, DN));
    EXPECT_EQ(describe(*translator.translate(105, UP)), "up 105 0x100");
    EXPECT_FALSE(translator.translate(108, DN));
}

// ---- Against a real X server ----

// Restores an environment variable when the test ends.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class DesktopKeys : public XServerTest {
  protected:
    void SetUp() override {
        XServerTest::SetUp();
        if (HasFatalFailure()) return;
        listener = KeyListener::open(
            server.display().c_str(),
            [this](const sim::TapEvent& e) { events.push_back(describe(e)); }, [this] { ++lost; });
        ASSERT_NE(listener, nullptr);
    }

    void keys(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {VORNIK_XTEST_KEY, "--display", server.display()};
        argv.insert(argv.end(), words.begin(), words.end());
        ASSERT_EQ(run_program(argv), 0);
    }

    // Runs the GLib default main context until `done` holds or the deadline passes.
    template <typename Done>
    bool loop_until(Done done) {
        return pump_until(done, X_PROGRAM_DEADLINE);
    }

    bool events_reach(size_t n) {
        return loop_until([&] { return events.size() >= n; });
    }

    std::unique_ptr<KeyListener> listener;
    std::vector<std::string> events;
    int lost = 0;
};

TEST_F(DesktopKeys, ResolvesTheKeysByXkbName) {
    EXPECT_EQ(listener->names(), EVDEV);
}

TEST_F(DesktopKeys, RightModifiersAndF13ArriveOnTheLoopAsAMacDeliversThem) {
    // A letter in between, and a left twin held under its right key.
    keys({"tap", "105", "38", "108", "134", "press", "37", "105", "release", "105", "37", "tap",
          "191"});
    ASSERT_TRUE(events_reach(12)) << ::testing::PrintToString(events);
    EXPECT_THAT(events, ElementsAre("flags 62 0x42100", "flags 62 0x100", "flags 61 0x80140",
                                    "flags 61 0x100", "flags 54 0x100110", "flags 54 0x100",
                                    "flags 59 0x40101", "flags 62 0x42101", "flags 62 0x40101",
                                    "flags 59 0x100", "down 105 0x100", "up 105 0x100"));
}

// The keymap as xkbcomp writes it, with FK13 and FK14 swapping keycodes: the key names move and
// the keysyms go with them, as when a keyboard of another model is plugged in. Empty when the
// keymap does not have them where evdev puts them.
std::string swapped_f_keys(std::string keymap) {
    const std::string fk13 = "<FK13> = 191;", fk14 = "<FK14> = 192;";
    const size_t at13 = keymap.find(fk13), at14 = keymap.find(fk14);
    if (at13 == std::string::npos || at14 == std::string::npos) return {};
    keymap.replace(at13, fk13.size(), "<FK13> = 192;");
    keymap.replace(at14, fk14.size(), "<FK14> = 191;");
    return keymap;
}

TEST_F(DesktopKeys, FollowsAKeymapWhoseKeyNamesMoved) {
    const std::filesystem::path dir = ::testing::TempDir();
    const auto dumped = dir / ("keymap-" + std::to_string(getpid()) + ".xkb");
    const auto edited = dir / ("keymap-" + std::to_string(getpid()) + "-swapped.xkb");
    ASSERT_EQ(run_program({"xkbcomp", "-xkb", server.display(), dumped.string()}), 0);
    std::stringstream keymap;
    keymap << std::ifstream(dumped).rdbuf();
    const std::string swapped = swapped_f_keys(keymap.str());
    ASSERT_NE(swapped, "") << "FK13/FK14 not found on 191/192";
    std::ofstream(edited) << swapped;
    ASSERT_EQ(run_program({"xkbcomp", edited.string(), server.display()}), 0);
    std::filesystem::remove(dumped);
    std::filesystem::remove(edited);

    // The change reaches the listener ahead of the keys pressed after it.
    keys({"tap", "192", "191"});
    ASSERT_TRUE(events_reach(4)) << ::testing::PrintToString(events);
    EXPECT_THAT(events,
                ElementsAre("down 105 0x100", "up 105 0x100", "down 107 0x100", "up 107 0x100"));
    EXPECT_EQ(listener->names().at("FK13"), 192u);
    EXPECT_EQ(listener->names().at("RCTL"), 105u);
}

TEST_F(DesktopKeys, ALostDisplayEndsTheListenerOnceAndTheProcessGoesOn) {
    KeyListener* seen = nullptr;
    listener = KeyListener::open(
        server.display().c_str(), [](const sim::TapEvent&) {},
        [&] {
            ++lost;
            seen = listener.get();
            listener.reset();  // the owner may drop it right here
        });
    ASSERT_NE(listener, nullptr);
    server.stop();
    ASSERT_TRUE(loop_until([&] { return lost > 0; }));
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(listener, nullptr);
    // Nothing further comes from the dead connection.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(lost, 1);
}

TEST_F(DesktopKeys, ALostDisplayLeavesTheListenerClosed) {
    server.stop();
    ASSERT_TRUE(loop_until([&] { return lost > 0; }));
    EXPECT_FALSE(listener->connected());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(lost, 1);
}

TEST_F(DesktopKeys, KeyboardVisibleOnlyOnAnX11Display) {
    const char* display = server.display().c_str();
    {
        ScopedEnv type("XDG_SESSION_TYPE", "x11");
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        EXPECT_TRUE(desktop::keyboard_visible(display));
        {
            ScopedEnv x("DISPLAY", display);
            EXPECT_TRUE(desktop::keyboard_visible());
        }
        {
            ScopedEnv x("DISPLAY", nullptr);
            EXPECT_FALSE(desktop::keyboard_visible());
            EXPECT_EQ(KeyListener::open(nullptr, {}, {}), nullptr);
        }
        // XWayland gives Wayland sessions a DISPLAY, but global keys never reach it.
        {
            ScopedEnv wayland_display("WAYLAND_DISPLAY", "wayland-0");
            EXPECT_FALSE(desktop::keyboard_visible(display));
        }
    }
    {
        ScopedEnv type("XDG_SESSION_TYPE", "wayland");
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        EXPECT_FALSE(desktop::keyboard_visible(display));
    }
    ScopedEnv type("XDG_SESSION_TYPE", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    // A display that goes away is noticed at once. On a number of its own, which no other
    // test's server takes when it is freed.
    const std::string gone = reserved_display();
    ASSERT_FALSE(gone.empty());
    XServer own;
    ASSERT_EQ(own.start(gone), "");
    EXPECT_TRUE(desktop::keyboard_visible(gone.c_str()));
    own.stop();
    EXPECT_FALSE(desktop::keyboard_visible(gone.c_str()));
}

}  // namespace
}  // namespace vornik::test
