// The fuzz target's properties in the regular suite: every seed of its corpus, and inputs that
// sit on the edges the properties guard (signed zero, rounding at the limits of the float
// type, white space that is and is not trimmed, texts that cannot be a volume).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../fuzz/settings_properties.h"

namespace vornik {
namespace {

namespace fs = std::filesystem;

TEST(SettingsFuzzCorpus, EverySeedKeepsTheProperties) {
    const fs::path corpus = fs::path(VORNIK_SOURCE_DIR) / "fuzz/corpus";
    size_t seeds = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_EQ(fuzz::broken_property(text.str()), "");
        ++seeds;
    }
    EXPECT_GT(seeds, 0u);
}

TEST(SettingsFuzzEdges, PropertiesHold) {
    const std::string many_zeros = "0." + std::string(400, '0') + "1";
    // Halfway between the two floats around 1 - 2^-25: the digits far out decide the rounding.
    const std::string near_halfway = "0.99999997019767761230468750" + std::string(300, '0') + "1";
    const std::string cases[] = {
        "volume=-0",
        "volume=-0.0e7",
        "volume=+0",
        "volume=1e99999999999999999999",
        "volume=-1e99999999999999999999",
        "volume=1e-99999999999999999999",
        "volume=" + many_zeros,
        "volume=" + near_halfway,
        "volume=0.99999999",
        "volume=1.00000001",
        "volume=1.4e-45",
        "volume=7e-46",
        "volume=1.17549435e-38",
        "volume=+",
        "volume=-",
        "volume=.",
        "volume=.e1",
        "volume=1e+",
        "volume=1e",
        "volume=++1",
        "volume=+-1",
        "volume=nan(1)",
        "volume=-nan",
        "volume=infinit",
        "volume=0x1p-2",
        "volume=1_0",
        "volume=\xD9\xA1",  // an Arabic-Indic digit one
        "volume=\xC2\xA0"
        "0.5\xE3\x80\x80",  // no-break and ideographic space: trimmed
        "volume=\xE2\x80\x8B"
        "0.5",  // zero-width space: not white space
        "sound=\xC2\x85Glass\xC2\x85\nmode=live_default",
        "sound=a\rb\r\r\n",
        "sound==\nhotkey==fn\nmode==live_default",
        "hotkey=f13 \nhotkey= f14\xE2\x80\xA9",
        std::string("sound=\0\nvolume=0.5\0", 19),
        "0.5",
        "-0.5",
        "1e-3",
        std::string("\x00\x00\x80\x7F", 4),  // +inf as the float to format
        std::string("\x01\x00\x00\x00", 4),  // the smallest subnormal
        std::string("\xFF\xFF\x7F\x7F", 4),  // the largest finite float
        std::string("\x00\x00\xC0\x7F", 4),  // not-a-number
    };
    for (const std::string& input : cases) {
        SCOPED_TRACE(testing::PrintToString(input));
        EXPECT_EQ(fuzz::broken_property(input), "");
    }
}

}  // namespace
}  // namespace vornik
