/*
 * Runs set_default_input_muted against a scripted audio world and checks the returned error, the
 * saved volume and the exact sequence of audio calls. The table covers devices with a mute switch,
 * devices muted through the volume of channels 1 and 2, and failures on both paths. The two
 * scenarios after it chain several calls, because the volume saved by a mute must survive until
 * the unmute. That volume sits in SAVED_VOL_BITS, which outlives a single test, so each test sets
 * it before its first call.
 */
#include <bit>

#include "mute.h"
#include "support.h"

namespace vornik {
namespace {

using test::audio_log;
using ::testing::ElementsAreArray;

// The low 32 bits hold the float's bit pattern. The narrowing is needed because bit_cast demands
// equal sizes, and it hides anything in the upper bits.
float saved_volume() {
    return std::bit_cast<float>(static_cast<uint32_t>(SAVED_VOL_BITS.load()));
}

// Storing 0.0f gives all zero bits, which the unmute takes as nothing saved: it then writes volume
// 1.
void save_volume(float v) {
    SAVED_VOL_BITS.store(std::bit_cast<uint32_t>(v));
}

struct MuteCase {
    const char* name;
    const char* world;
    bool muted;
    float saved_before;  // SAVED_VOL_BITS before the call
    // Empty means success. The rows expect -1 when no default device is obtained, -3 when neither
    // volume channel could be written, and otherwise the mute switch's own status.
    std::optional<int32_t> error;
    float saved_after;
    // Compared whole and in order, so an extra query or a swapped write fails the row.
    std::vector<std::string> calls;
};

class MuteTable : public test::SimTest, public ::testing::WithParamInterface<MuteCase> {};

TEST_P(MuteTable, CallsAndResult) {
    const MuteCase& c = GetParam();
    world(c.world);
    save_volume(c.saved_before);
    // Empties the log, so that the list read after the call holds that call's requests alone.
    audio_log();

    const auto result = set_default_input_muted(c.muted);

    // Has to be an assertion: the next check dereferences c.error, which is valid only if both
    // sides agree.
    ASSERT_EQ(result.has_value(), c.error.has_value());
    if (result) {
        EXPECT_EQ(result->code, *c.error);
    }
    EXPECT_EQ(saved_volume(), c.saved_after);
    // saved_volume() cuts the upper half off, so stray bits there would show up only here.
    EXPECT_EQ(SAVED_VOL_BITS.load() >> 32, 0u);
    const auto calls = audio_log();
    EXPECT_THAT(calls, ElementsAreArray(c.calls));
    // A muting fallback needs the most: default, switch query, channel 1 query and read, then a
    // query and a write for each channel, 8 in all.
    EXPECT_LE(calls.size(), 8u);
}

// The status is 0 even in NoDevice, where the device number is 0; the error there comes from that
// number, not from a failed request.
const char* const GET_DEFAULT = "get 1 dIn /glob/0 -> 0";

// One case a row, as a table reads.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Mute, MuteTable,
    ::testing::Values(
        MuteCase{"NoDevice", "default 0", true, 0.0f, -1, 0.0f, {GET_DEFAULT}},
        MuteCase{"SystemRefuses", "system-refuses -50", false, 0.7f, -1, 0.7f,
                 {"get 1 dIn /glob/0 -> -50"}},
        MuteCase{"SwitchMutes", "device 42 mute=0 vol1=0.5 vol2=0.5", true, 0.0f, {}, 0.0f,
                 {GET_DEFAULT, "has 42 mute/inpt/0 -> yes", "set 42 mute/inpt/0 = 1 -> 0"}},
        MuteCase{"SwitchUnmutes", "device 42 mute=1", false, 0.0f, {}, 0.0f,
                 {GET_DEFAULT, "has 42 mute/inpt/0 -> yes", "set 42 mute/inpt/0 = 0 -> 0"}},
        MuteCase{"SwitchAlreadyMuted", "device 42 mute=1", true, 0.0f, {}, 0.0f,
                 {GET_DEFAULT, "has 42 mute/inpt/0 -> yes", "set 42 mute/inpt/0 = 1 -> 0"}},
        // A refusing switch passes its status through and never falls back to the volume.
        MuteCase{"SwitchRefusesNegative", "device 42 mute=0 mute-refuses=-10851 vol1=1 vol2=1",
                 true, 0.0f, -10851, 0.0f,
                 {GET_DEFAULT, "has 42 mute/inpt/0 -> yes", "set 42 mute/inpt/0 = 1 -> -10851"}},
        MuteCase{"SwitchRefusesFourcc", "device 42 mute=1 mute-refuses=1852797029", false, 0.0f,
                 1852797029, 0.0f,
                 {GET_DEFAULT, "has 42 mute/inpt/0 -> yes", "set 42 mute/inpt/0 = 0 -> 1852797029"}},
        MuteCase{"FallbackMuteSaves", "device 7 vol1=0.6 vol2=0.6\ndefault 7", true, 0.0f, {},
                 0.6f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> yes",
                  "get 7 volm/inpt/1 -> 0", "has 7 volm/inpt/1 -> yes",
                  "set 7 volm/inpt/1 = 0 -> 0", "has 7 volm/inpt/2 -> yes",
                  "set 7 volm/inpt/2 = 0 -> 0"}},
        MuteCase{"FallbackSecondMuteKeepsSaved", "device 7 vol1=0 vol2=0\ndefault 7", true,
                 0.6f, {}, 0.6f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> yes",
                  "get 7 volm/inpt/1 -> 0", "has 7 volm/inpt/1 -> yes",
                  "set 7 volm/inpt/1 = 0 -> 0", "has 7 volm/inpt/2 -> yes",
                  "set 7 volm/inpt/2 = 0 -> 0"}},
        MuteCase{"FallbackUnmuteRestores", "device 7 vol1=0 vol2=0\ndefault 7", false, 0.6f, {},
                 0.6f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> yes",
                  "set 7 volm/inpt/1 = 0.6 -> 0", "has 7 volm/inpt/2 -> yes",
                  "set 7 volm/inpt/2 = 0.6 -> 0"}},
        MuteCase{"FallbackUnmuteNothingSaved", "device 7 vol1=0 vol2=0\ndefault 7", false, 0.0f,
                 {}, 0.0f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> yes",
                  "set 7 volm/inpt/1 = 1 -> 0", "has 7 volm/inpt/2 -> yes",
                  "set 7 volm/inpt/2 = 1 -> 0"}},
        MuteCase{"FallbackOnlyChannel2", "device 7 vol2=0.8\ndefault 7", true, 0.25f, {}, 0.25f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> no",
                  "has 7 volm/inpt/1 -> no", "has 7 volm/inpt/2 -> yes",
                  "set 7 volm/inpt/2 = 0 -> 0"}},
        MuteCase{"FallbackChannel1Refuses",
                 "device 7 vol1=0.5 vol2=0.5 vol1-refuses=-1\ndefault 7", true, 0.0f, {}, 0.5f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> yes",
                  "get 7 volm/inpt/1 -> 0", "has 7 volm/inpt/1 -> yes",
                  "set 7 volm/inpt/1 = 0 -> -1", "has 7 volm/inpt/2 -> yes",
                  "set 7 volm/inpt/2 = 0 -> 0"}},
        MuteCase{"FallbackChannel2Refuses", "device 7 vol1=0.5 vol2=0.5 vol2-refuses=5\ndefault 7",
                 false, 0.0f, {}, 0.0f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> yes",
                  "set 7 volm/inpt/1 = 1 -> 0", "has 7 volm/inpt/2 -> yes",
                  "set 7 volm/inpt/2 = 1 -> 5"}},
        // The mute saved the reading before its writes failed.
        MuteCase{"FallbackBothRefuse",
                 "device 7 vol1=0.4 vol2=0.4 vol1-refuses=9 vol2-refuses=9\ndefault 7", true, 0.0f,
                 -3, 0.4f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> yes",
                  "get 7 volm/inpt/1 -> 0", "has 7 volm/inpt/1 -> yes",
                  "set 7 volm/inpt/1 = 0 -> 9", "has 7 volm/inpt/2 -> yes",
                  "set 7 volm/inpt/2 = 0 -> 9"}},
        MuteCase{"OnlyMainElementVolumeMute", "device 7 vol0=0.5\ndefault 7", true, 0.0f, -3,
                 0.0f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> no",
                  "has 7 volm/inpt/1 -> no", "has 7 volm/inpt/2 -> no"}},
        MuteCase{"OnlyMainElementVolumeUnmute", "device 7 vol0=0.5\ndefault 7", false, 0.0f, -3,
                 0.0f,
                 {GET_DEFAULT, "has 7 mute/inpt/0 -> no", "has 7 volm/inpt/1 -> no",
                  "has 7 volm/inpt/2 -> no"}},
        MuteCase{"DefaultIsUnknownDevice", "default 99", true, 0.0f, -3, 0.0f,
                 {GET_DEFAULT, "has 99 mute/inpt/0 -> no", "has 99 volm/inpt/1 -> no",
                  "has 99 volm/inpt/1 -> no", "has 99 volm/inpt/2 -> no"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The saved volume belongs to no device: after the default changes, the unmute restores the old
// device's reading on the new one.
using MuteScenario = test::SimTest;

TEST_F(MuteScenario, SavedVolumeFollowsTheDefaultDevice) {
    world("device 7 vol1=0.6 vol2=0.6\ndevice 8 vol1=0 vol2=0\ndefault 7");
    // Starts with nothing saved, so the 0.6 seen at the end must come from the mute below.
    save_volume(0.0f);
    ASSERT_FALSE(set_default_input_muted(true));
    // Device 7 stays at 0, as the mute left it, and device 8 becomes the default. The saved 0.6 is
    // not part of the script and carries over.
    sim::install_script("device 7 vol1=0 vol2=0\ndevice 8 vol1=0 vol2=0\ndefault 8");
    ASSERT_FALSE(set_default_input_muted(false));
    // Has to run before output(), which picks up the printed lines; a dash there marks a control
    // the device lacks.
    sim::print_state();
    EXPECT_THAT(output(),
                ::testing::Contains("sim: device 8 default mute=- vol0=- vol1=0.6 vol2=0.6"));
}

// Each call is made twice on purpose. The second mute reads 0 and must not overwrite the saved
// 0.35, or the unmute would write 1. The second unmute writes 0.35 again, because unmuting does
// not clear the saved value.
TEST_F(MuteScenario, RoundTripThroughTheVolume) {
    world("device 5 vol1=0.35 vol2=0.35\ndefault 5");
    save_volume(0.0f);
    ASSERT_FALSE(set_default_input_muted(true));
    ASSERT_FALSE(set_default_input_muted(true));
    ASSERT_FALSE(set_default_input_muted(false));
    ASSERT_FALSE(set_default_input_muted(false));
    sim::print_state();
    EXPECT_THAT(output(),
                ::testing::Contains("sim: device 5 default mute=- vol0=- vol1=0.35 vol2=0.35"));
}

}  // namespace
}  // namespace vornik
