#include "settings.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace vornik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view DEFAULT_TEXT = "mode=muted_default\nhotkey=fn\nsound=Pop\nvolume=1\n";

std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float float_of(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Encodes one code point as UTF-8.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out;
}

void expect_settings(const Settings& actual, const Settings& expected) {
    EXPECT_EQ(actual.mode, expected.mode);
    EXPECT_EQ(actual.hotkey, expected.hotkey);
    EXPECT_EQ(actual.sound, expected.sound);
    // By bits, so that 0 and -0 are told apart.
    EXPECT_EQ(bits_of(actual.volume), bits_of(expected.volume))
        << actual.volume << " vs " << expected.volume;
}

// ---------------------------------------------------------------------------------------------
// Parsing the file's text

struct ParseCase {
    const char* name;
    std::string text;
    Settings expected;
};

const std::vector<ParseCase>& parse_cases() {
    static const std::vector<ParseCase> CASES = {
        {"empty text", "", {}},
        {"only line feeds", "\n\n\n", {}},
        {"all four keys",
         "mode=live_default\nhotkey=f13\nsound=Glass\nvolume=0.3\n",
         {.mode = "live_default", .hotkey = "f13", .sound = "Glass", .volume = 0.3f}},
        {"last line without line feed",
         "mode=live_default\nhotkey=f13\nsound=Glass\nvolume=0.3",
         {.mode = "live_default", .hotkey = "f13", .sound = "Glass", .volume = 0.3f}},
        {"one invalid byte spoils intact lines", "mode=live_default\nhotkey=f13\n\xFF\n", {}},
        {"spaces around key, equals and value", " volume = 0.5 \n", {.volume = 0.5f}},
        {"key in another letter case", "Volume=0.5\nMODE=live_default\n", {}},
        {"unparsable volume keeps earlier", "volume=0.3\nvolume=abc\n", {.volume = 0.3f}},
        {"unparsable volume before a good one", "volume=abc\nvolume=0.3\n", {.volume = 0.3f}},
        {"nan keeps earlier volume", "volume=0.3\nvolume=nan\nvolume=-NaN\n", {.volume = 0.3f}},
        {"negative clamps to 0", "volume=-2", {.volume = 0.0f}},
        {"above one clamps to 1", "volume=0.2\nvolume=7", {.volume = 1.0f}},
        {"inf clamps to 1", "volume=0.2\nvolume=inf", {.volume = 1.0f}},
        {"-infinity clamps to 0", "volume=-infinity", {.volume = 0.0f}},
        {"overflow clamps to 1", "volume=0.2\nvolume=1e39", {.volume = 1.0f}},
        {"negative overflow clamps to 0", "volume=-1e999", {.volume = 0.0f}},
        {"underflow gives 0", "volume=1e-999", {.volume = 0.0f}},
        {"exponent form", "volume=1e-3", {.volume = 0.001f}},
        {"sign and leading point", "volume=+.5", {.volume = 0.5f}},
        {"minus zero is kept as read", "volume=-0", {.volume = -0.0f}},
        {"hexadecimal ignored", "volume=0.2\nvolume=0x1", {.volume = 0.2f}},
        {"comma ignored", "volume=0.2\nvolume=0,5", {.volume = 0.2f}},
        {"empty volume ignored", "volume=0.2\nvolume=", {.volume = 0.2f}},
        {"split at first equals", "sound=Glass=2\n", {.sound = "Glass=2"}},
        {"empty values are taken",
         "hotkey=\nsound=\nmode=\n",
         {.mode = "", .hotkey = "", .sound = ""}},
        {"CR LF line ends",
         "mode=live_default\r\nhotkey=f14\r\n",
         {.mode = "live_default", .hotkey = "f14"}},
        {"mode is kept exactly as read", "mode=Live_Default\n", {.mode = "Live_Default"}},
        {"later mode wins", "mode=live_default\nmode=muted_default\n", {.mode = "muted_default"}},
        {"later hotkey wins", "hotkey=f13\nhotkey=f15\n", {.hotkey = "f15"}},
        // The trailing CR is white space and trimmed; the inner ones stay in the value.
        {"CR-only line ends make one line",
         "mode=live_default\rhotkey=f13\rsound=Glass\r",
         {.mode = "live_default\rhotkey=f13\rsound=Glass"}},
        {"byte-order mark spoils the first key",
         "\xEF\xBB\xBFmode=live_default\nsound=Glass\n",
         {.sound = "Glass"}},
        {"no-break spaces trimmed", "sound=\xC2\xA0Glass\xC2\xA0\n", {.sound = "Glass"}},
        {"ideographic spaces trimmed", "sound=\xE3\x80\x80Glass\xE3\x80\x80\n", {.sound = "Glass"}},
        {"white space trimmed before parsing volume",
         "volume=\t\xE3\x80\x80 0.5\xC2\xA0\n",
         {.volume = 0.5f}},
        {"inner white space stays",
         "sound = Sub  marine \nmode=live default\n",
         {.mode = "live default", .sound = "Sub  marine"}},
        {"key with inner space is unknown", "vol ume=0.5\nso\rund=Glass\n", {}},
        {"lines without equals ignored", "mode\nlive_default\n\nsound=Glass\n", {.sound = "Glass"}},
        {"empty key ignored", "=Glass\n = 0.5\n", {}},
        {"unknown keys ignored",
         "colour=red\n# mode=live_default\nsound=Glass\n",
         {.sound = "Glass"}},
        {"non-ASCII values kept",
         "sound=Gl\xC3\xA4s \xF0\x9F\x8E\xA4\n",
         {.sound = "Gl\xC3\xA4s \xF0\x9F\x8E\xA4"}},
        // A NUL is valid UTF-8 and an ordinary character of a value, not an end of text.
        {"NUL inside a value", std::string("sound=A\0B\n", 10), {.sound = std::string("A\0B", 3)}},
        {"CR CR LF loses one CR to the split, one to trimming",
         "sound=Glass\r\r\n",
         {.sound = "Glass"}},
    };
    return CASES;
}

TEST(SettingsParse, Table) {
    for (const ParseCase& c : parse_cases()) {
        SCOPED_TRACE(std::string(c.name) + ": " + printable(c.text));
        expect_settings(parse_settings(c.text), c.expected);
    }
}

// Every White_Space code point is trimmed from both ends of key and value. LF is left out:
// it ends the line before trimming could see it.
TEST(SettingsTrim, EveryWhiteSpaceCodePoint) {
    std::vector<char32_t> white_space = {0x09,   0x0B,   0x0C,   0x0D,   0x20,   0x85,  0xA0,
                                         0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0x2000; c <= 0x200A; ++c) white_space.push_back(c);
    for (const char32_t c : white_space) {
        const std::string ws = utf8(c);
        SCOPED_TRACE(printable(ws));
        const Settings settings =
            parse_settings(ws + "sound" + ws + ws + "=" + ws + "Glass" + ws + ws + "\n" + ws +
                           "volume" + ws + "=" + ws + "0.5" + ws + "\n");
        EXPECT_EQ(settings.sound, "Glass");
        EXPECT_EQ(settings.volume, 0.5f);
    }
}

// Characters that look blank but lack the White_Space property are part of the value, and
// make a key unknown.
TEST(SettingsTrim, LookAlikesAreKept) {
    const char32_t look_alikes[] = {
        0x00,  // NUL
        0x1C,  // information separators, blank to some libraries
        0x1F,
        0xAD,    // soft hyphen
        0x180E,  // Mongolian vowel separator, White_Space until Unicode 6.3
        0x200B,  // zero-width space
        0x200C,  // zero-width non-joiner
        0x200D,  // zero-width joiner
        0x2060,  // word joiner
        0x3164,  // Hangul filler
        0xFEFF,  // byte-order mark
    };
    for (const char32_t c : look_alikes) {
        const std::string mark = utf8(c);
        SCOPED_TRACE(printable(mark));
        const Settings settings = parse_settings("sound=" + mark + "Glass" + mark + "\nvolume=0.5" +
                                                 mark + "\n" + mark + "hotkey=f13\n");
        EXPECT_EQ(settings.sound, mark + "Glass" + mark);
        EXPECT_EQ(settings.volume, 1.0f);
        EXPECT_EQ(settings.hotkey, "fn");
    }
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

const Utf8Case UTF8_CASES[] = {
    {"ASCII", "Pop", true},
    {"U+0080", "\xC2\x80", true},
    {"U+07FF", "\xDF\xBF", true},
    {"U+0800", "\xE0\xA0\x80", true},
    {"U+D7FF", "\xED\x9F\xBF", true},
    {"U+E000", "\xEE\x80\x80", true},
    {"U+FFFF", "\xEF\xBF\xBF", true},
    {"U+10000", "\xF0\x90\x80\x80", true},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"lone continuation", "\x80", false},
    {"lone last continuation", "\xBF", false},
    {"overlong NUL", "\xC0\x80", false},
    {"overlong two-byte", "\xC1\xBF", false},
    {"overlong three-byte", "\xE0\x9F\xBF", false},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
    {"first surrogate", "\xED\xA0\x80", false},
    {"last surrogate", "\xED\xBF\xBF", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"lead F5", "\xF5\x80\x80\x80", false},
    {"five-byte form", "\xF8\x88\x80\x80\x80", false},
    {"byte FE", "\xFE", false},
    {"byte FF", "\xFF", false},
    {"two-byte cut short", "\xC3", false},
    {"three-byte cut short", "\xE2\x82", false},
    {"four-byte cut short", "\xF0\x9F\x8E", false},
    {"ASCII where a continuation belongs",
     "\xC3"
     "A",
     false},
    {"lead where a continuation belongs", "\xE2\x82\xE2\x82\xAC", false},
};

// The sequence is tried inside a line and at the very end of the text, where a cut-off
// sequence has no following byte at all.
TEST(SettingsUtf8, WholeTextMustBeValid) {
    for (const Utf8Case& c : UTF8_CASES) {
        for (const char* tail : {"\n", ""}) {
            SCOPED_TRACE(std::string(c.name) + (*tail ? " inside" : " at end"));
            const Settings settings = parse_settings("mode=live_default\nsound=" + c.bytes + tail);
            if (c.valid) {
                EXPECT_EQ(settings.mode, "live_default");
                EXPECT_EQ(settings.sound, c.bytes);
            } else {
                expect_settings(settings, Settings{});
            }
        }
    }
}

// The text handed in may be a view into a larger buffer: a sequence cut off by the end of
// the view is invalid even when the bytes after the view would complete it.
TEST(SettingsUtf8, SequenceCutOffByEndOfView) {
    const std::string buffer = "mode=live_default\nsound=\xF0\x9F\x8E\xA4";
    for (std::size_t cut = 1; cut <= 3; ++cut) {
        SCOPED_TRACE(cut);
        const std::string_view view(buffer.data(), buffer.size() - cut);
        expect_settings(parse_settings(view), Settings{});
    }
    EXPECT_EQ(parse_settings(buffer).sound, "\xF0\x9F\x8E\xA4");
}

// ---------------------------------------------------------------------------------------------
// The line limit and reading in pieces

std::string sound_line(std::size_t bytes) {
    return "sound=" + std::string(bytes - 6, 'a');
}

TEST(SettingsLineLimit, Table) {
    const std::string at_limit = sound_line(MAX_LINE_BYTES);
    const std::string over_limit = sound_line(MAX_LINE_BYTES + 1);
    const std::string far_over = sound_line(5 * MAX_LINE_BYTES);
    const ParseCase cases[] = {
        {"a line at the limit is read", at_limit + "\n", {.sound = at_limit.substr(6)}},
        {"its CR LF is not counted", at_limit + "\r\n", {.sound = at_limit.substr(6)}},
        {"at the end of the text",
         "hotkey=f13\n" + at_limit,
         {.hotkey = "f13", .sound = at_limit.substr(6)}},
        {"one byte more is ignored", "sound=Glass\n" + over_limit + "\n", {.sound = "Glass"}},
        {"a CR kept at the end of the text counts",
         "sound=Glass\n" + at_limit + "\r",
         {.sound = "Glass"}},
        {"the lines around it are read",
         "hotkey=f13\n" + far_over + "\nmode=live_default\n",
         {.mode = "live_default", .hotkey = "f13"}},
        {"a long line is still checked as UTF-8", "hotkey=f13\n" + far_over + "\xFF\n", {}},
        {"a sequence cut off at the end of a long line",
         "hotkey=f13\n" + far_over + "\xE2\x82",
         {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_settings(parse_settings(c.text), c.expected);
    }
}

// Every cut of a text into two pieces, and one byte at a time: cuts inside a multi-byte
// character, between CR and LF and inside a line over the limit change nothing.
TEST(SettingsReaderPieces, EveryCutReadsAsTheWholeText) {
    const std::string texts[] = {
        "mode=live_default\r\nsound= Gl\xC3\xA4s \xE2\x82\xAC\xF0\x9F\x8E\xA4\xE3\x80\x80\r\n"
        "hotkey=f13\nvolume=0.3",
        "sound=Pop\n" + sound_line(40) + "\nhotkey=f15\r\n" + sound_line(41) + "\r\nvolume=.5\r",
        "sound=Glass\nhotkey=f13\xF0\x9F\x8E",  // cut off at the end: the defaults
        "sound=Glass\n\xED\xA0\x80\n",          // a surrogate
    };
    constexpr std::size_t LIMIT = 40;
    for (const std::string& text : texts) {
        SCOPED_TRACE(printable(text));
        SettingsReader whole(LIMIT);
        whole.feed(text);
        const Settings expected = whole.finish();
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(cut);
            SettingsReader reader(LIMIT);
            reader.feed(std::string_view(text).substr(0, cut));
            reader.feed(std::string_view(text).substr(cut));
            expect_settings(reader.finish(), expected);
        }
        SettingsReader bytes(LIMIT);
        for (const char c : text) bytes.feed(std::string_view(&c, 1));
        expect_settings(bytes.finish(), expected);
    }
}

// The reader says as soon as the text is known to give the defaults, so that the rest of a
// huge file need not be read.
TEST(SettingsReaderPieces, StopsAtTheFirstInvalidByte) {
    SettingsReader reader;
    EXPECT_TRUE(reader.feed("mode=live_default\nsound=\xC3"));
    EXPECT_FALSE(reader.feed("("));
    EXPECT_FALSE(reader.feed("\xA4\n"));
    expect_settings(reader.finish(), Settings{});
}

// ---------------------------------------------------------------------------------------------
// Volume syntax and formatting

struct VolumeCase {
    std::string text;
    float expected;
};

TEST(VolumeParse, Accepted) {
    const float inf = std::numeric_limits<float>::infinity();
    const VolumeCase cases[] = {
        {"0", 0.0f},
        {"1", 1.0f},
        {"0.5", 0.5f},
        {"5.", 5.0f},
        {".5", 0.5f},
        {"+.5", 0.5f},
        {"-.5", -0.5f},
        {"+0", 0.0f},
        {"-0", -0.0f},
        {"00.50", 0.5f},
        {"1e0", 1.0f},
        {"1E+0", 1.0f},
        {"5e-1", 0.5f},
        {".5E1", 5.0f},
        {"5.e-1", 0.5f},
        {"1e-3", 0.001f},
        {"0.65", 0.65f},
        {"0.3", 0.3f},
        {"0.123456789", 0.12345679f},
        {"1e0000000000000000000001", 10.0f},
        {"0.50000000000000000000000000000000000000000001", 0.5f},
        {"16777217", 16777216.0f},  // a tie rounds to even
        {"123456789012345678901234567890", 1.2345679e29f},
        {"inf", inf},
        {"INF", inf},
        {"-Infinity", -inf},
        {"+iNfInItY", inf},
        {"1e39", inf},
        {"-1e39", -inf},
        {"1e-46", 0.0f},
        {"-1e-46", -0.0f},
        {"1e-45", float_of(1)},  // nearest is the smallest subnormal, not zero
        {"1.1754942e-38", float_of(0x007FFFFF)},
    };
    for (const VolumeCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<float> parsed = parse_volume(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(bits_of(*parsed), bits_of(c.expected)) << *parsed;
    }
}

TEST(VolumeParse, Rejected) {
    const std::string cases[] = {
        "",
        "+",
        "-",
        ".",
        "+.",
        "-.e1",
        "e5",
        ".e5",
        "1e",
        "1e+",
        "1e-",
        "1e+-5",
        "1e5.5",
        "1.5.",
        "1..5",
        "++1",
        "+-1",
        "- 1",
        "1 000",
        "1_000",
        "1'000",
        "0,5",
        "0x1",
        "0X1p0",
        "0x1.8p-1",
        " 0.5",  // trimming is the caller's step
        "0.5 ",
        "\t1",
        "1f",
        "1.0f",
        "1d0",
        "nan",
        "NaN",
        "-nan",
        "+NAN",
        "nan(1)",
        "in",
        "infinit",
        "infinityy",
        "inf5",
        "5inf",
        "\xEF\xBC\x91",  // fullwidth digit one
        "\xD9\xA3",      // Arabic-Indic digit three
        std::string("0.5\0", 4),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(printable(text));
        EXPECT_FALSE(parse_volume(text).has_value());
    }
}

struct FormatCase {
    float value;
    std::string expected;
};

TEST(VolumeFormat, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    const FormatCase cases[] = {
        {0.0f, "0"},
        {-0.0f, "0"},
        {1.0f, "1"},
        {0.5f, "0.5"},
        {0.3f, "0.3"},
        {0.65f, "0.65"},
        {0.1f, "0.1"},
        {0.2f, "0.2"},
        {0.001f, "0.001"},
        {0.12345679f, "0.12345679"},
        {float_of(0x3F7FFFFF), "0.99999994"},              // the float just below 1
        {float_of(1), "0." + std::string(44, '0') + "1"},  // smallest subnormal, 1e-45
        {float_of(0x00800000), "0." + std::string(37, '0') + "11754944"},  // smallest normal
        // 2^-96: the nearest 8-digit decimal misses the narrow gap below a power of two, the
        // next one up does not.
        {float_of(0x0F800000), "0." + std::string(28, '0') + "12621775"},
        {1.5f, "1.5"},
        {-0.5f, "-0.5"},
        {123.456f, "123.456"},
        {100.0f, "100"},
        {1e10f, "10000000000"},
        {16777216.0f, "16777216"},
        {std::numeric_limits<float>::max(), "34028235" + std::string(31, '0')},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_volume(c.value), c.expected);
    }
}

// Significant digits of a positional text, leading and trailing zeros dropped.
std::string significant_digits(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digits += c;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "";
    digits.erase(0, first);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

void expect_round_trip(std::uint32_t bits) {
    const std::string text = format_volume(float_of(bits));
    const std::optional<float> parsed = parse_volume(text);
    ASSERT_TRUE(parsed.has_value()) << std::hex << bits << " " << text;
    ASSERT_EQ(bits_of(*parsed), bits) << std::hex << bits << " " << text;
    ASSERT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
    if (text.find('.') != std::string::npos) {
        ASSERT_NE(text.back(), '0') << text;
        ASSERT_NE(text.back(), '.') << text;
        ASSERT_TRUE(text[0] != '0' || text[1] == '.') << text;
    }
}

// Patterns that a sample could miss: each power of two with its neighbours (where the gaps
// between floats change), the named menu volumes and both ends of the range.
std::vector<std::uint32_t> boundary_patterns() {
    std::vector<std::uint32_t> patterns = {0,          1,         2, bits_of(0.3f), bits_of(0.65f),
                                           0x3F7FFFFF, 0x3F800000};
    for (std::uint32_t exponent = 1; exponent <= 127; ++exponent) {
        const std::uint32_t power = exponent << 23;
        for (const std::uint32_t bits : {power - 2, power - 1, power, power + 1, power + 2}) {
            if (bits <= 0x3F800000) patterns.push_back(bits);
        }
    }
    return patterns;
}

// Every float from 0 to 1 would be a billion patterns; a prime stride visits every exponent
// and a spread of significands in well under a second.
TEST(VolumeRoundTrip, FormatReadsBackAsSameFloat) {
    constexpr std::uint32_t STRIDE = 4099;
    for (std::uint32_t bits = 0; bits <= 0x3F800000; bits += STRIDE) expect_round_trip(bits);
    for (const std::uint32_t bits : boundary_patterns()) expect_round_trip(bits);
}

// The exact decimal value of a float as significant digits and the power of ten of the first
// one; printf expands a float exactly when given enough digits (at most 112 are needed).
void exact_decimal(float value, std::string& digits, int& exponent) {
    char buffer[256];
    snprintf(buffer, sizeof buffer, "%.150e", static_cast<double>(value));
    const char* e = strchr(buffer, 'e');
    digits.clear();
    for (const char* p = buffer; p < e; ++p) {
        if (*p >= '0' && *p <= '9') digits += *p;
    }
    exponent = atoi(e + 1);
}

bool reads_back(const std::string& digits, int exponent, float value) {
    const std::string text =
        digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
    const std::optional<float> parsed = parse_volume(text);
    return parsed && bits_of(*parsed) == bits_of(value);
}

// No text with fewer significant digits reads back: for k digits, only the decimals just
// below and just above the exact value can, so both are tried.
void expect_shortest(std::uint32_t bits) {
    const float value = float_of(bits);
    const std::size_t count = significant_digits(format_volume(value)).size();
    if (count <= 1) return;
    std::string exact;
    int exponent = 0;
    exact_decimal(value, exact, exponent);
    const std::size_t fewer = count - 1;
    const std::string below = exact.substr(0, fewer);
    std::string above = below;
    int above_exponent = exponent;
    std::size_t i = above.size();
    while (i > 0 && above[i - 1] == '9') above[--i] = '0';
    if (i > 0) {
        ++above[i - 1];
    } else {
        above.insert(above.begin(), '1');
        ++above_exponent;
    }
    EXPECT_FALSE(reads_back(below, exponent, value)) << std::hex << bits << " " << below;
    EXPECT_FALSE(reads_back(above, above_exponent, value)) << std::hex << bits << " " << above;
}

TEST(VolumeRoundTrip, FormatIsShortest) {
    constexpr std::uint32_t STRIDE = 65537;
    for (std::uint32_t bits = 1; bits <= 0x3F800000; bits += STRIDE) expect_shortest(bits);
    for (const std::uint32_t bits : boundary_patterns()) {
        if (bits != 0) expect_shortest(bits);
    }
}

// A framework may switch LC_NUMERIC to a locale with a decimal comma; the file must not
// follow it.
TEST(VolumeFormat, IgnoresNumericLocale) {
    const std::string previous = setlocale(LC_NUMERIC, nullptr);
    const char* comma_locale = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"}) {
        if (setlocale(LC_NUMERIC, name) != nullptr) {
            comma_locale = name;
            break;
        }
    }
    if (comma_locale == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(format_volume(0.65f), "0.65");
    EXPECT_EQ(parse_volume("0.65"), 0.65f);
    EXPECT_FALSE(parse_volume("0,65").has_value());
    setlocale(LC_NUMERIC, previous.c_str());
}

// ---------------------------------------------------------------------------------------------
// The written text

struct TextCase {
    bool live_default;
    std::string hotkey;
    std::string sound;
    float volume;
    std::string expected;
};

TEST(SettingsText, Table) {
    const TextCase cases[] = {
        {false, "fn", "Pop", 1.0f, std::string(DEFAULT_TEXT)},
        {true, "right_option", "Glass", 0.65f,
         "mode=live_default\nhotkey=right_option\nsound=Glass\nvolume=0.65\n"},
        {false, "f15", "None", 0.0f, "mode=muted_default\nhotkey=f15\nsound=None\nvolume=0\n"},
        {false, "f13", "Pop", -0.0f, "mode=muted_default\nhotkey=f13\nsound=Pop\nvolume=0\n"},
        // Values are written as held: no quoting, escaping or trimming.
        {true, "", " Sub=marine ", 0.3f,
         "mode=live_default\nhotkey=\nsound= Sub=marine \nvolume=0.3\n"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(printable(c.expected));
        EXPECT_EQ(settings_text(c.live_default, c.hotkey, c.sound, c.volume), c.expected);
    }
}

// A loaded volume goes back to the file as it was read, not moved to a menu volume.
TEST(SettingsText, LoadedVolumeIsWrittenBackUnchanged) {
    const std::pair<const char*, const char*> cases[] = {
        {"volume=0.5", "volume=0.5\n"}, {"volume=0.123456789", "volume=0.12345679\n"},
        {"volume=.40", "volume=0.4\n"}, {"volume=1e-3", "volume=0.001\n"},
        {"volume=-0", "volume=0\n"},    {"volume=9", "volume=1\n"},
    };
    for (const auto& [line, written] : cases) {
        SCOPED_TRACE(line);
        const Settings settings = parse_settings(line);
        const std::string text = settings_text(false, "fn", "Pop", settings.volume);
        EXPECT_TRUE(text.ends_with(written)) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// The file and its location

// Gives each test a fresh HOME and restores HOME, the umask and the working directory after.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* home = getenv("HOME")) saved_home_ = home;
        saved_umask_ = umask(022);
        saved_cwd_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "vornik-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
        home_ = pattern;
        setenv("HOME", home_.c_str(), 1);
    }

    void TearDown() override {
        if (saved_home_) {
            setenv("HOME", saved_home_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        umask(saved_umask_);
        std::error_code ignored;
        fs::current_path(saved_cwd_, ignored);
        if (!home_.empty()) fs::remove_all(home_, ignored);
    }

    fs::path folder() const { return home_ / "Library/Application Support/Vornik"; }
    fs::path config() const { return folder() / "config"; }

    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static void write_file(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::set<std::string> entries(const fs::path& path) {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    std::optional<std::string> saved_home_;
    mode_t saved_umask_ = 022;
    fs::path saved_cwd_;
    fs::path home_;
};

struct PathCase {
    const char* name;
    std::optional<std::string> home;
    std::string expected;
};

TEST_F(SettingsFile, PathFromHome) {
    const std::string relative = "Library/Application Support/Vornik/config";
    const PathCase cases[] = {
        {"unset", std::nullopt, relative},
        {"empty", "", relative},
        {"plain", "/Users/a", "/Users/a/" + relative},
        {"trailing slash", "/Users/a/", "/Users/a/" + relative},
        {"two trailing slashes", "/Users/a//", "/Users/a//" + relative},
        {"root", "/", "/" + relative},
        {"relative", "home", "home/" + relative},
        {"spaces kept", " /Users/a b ", " /Users/a b /" + relative},
        {"non-ASCII", "/Users/Zo\xC3\xAB", "/Users/Zo\xC3\xAB/" + relative},
        {"invalid UTF-8", "/Users/\xFF", relative},
        {"overlong UTF-8", "/Users/\xC0\xAF", relative},
        {"cut-off UTF-8", "/Users/\xE2\x82", relative},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.home) {
            setenv("HOME", c.home->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        EXPECT_EQ(config_path().native(), c.expected);
    }
}

struct LocationCase {
    ConfigLocation location;
    const char* home;
    const char* xdg_config_home;
    std::string expected;
};

// The rule of each platform, whichever one this build uses.
TEST(SettingsLocation, Table) {
    using enum ConfigLocation;
    const std::string support = "Library/Application Support/Vornik/config";
    const LocationCase cases[] = {
        {ApplicationSupport, "/Users/a", nullptr, "/Users/a/" + support},
        {ApplicationSupport, "/Users/a", "/x/cfg", "/Users/a/" + support},
        {ApplicationSupport, nullptr, "/x/cfg", support},
        {XdgConfig, "/home/a", "/x/cfg", "/x/cfg/vornik/config"},
        {XdgConfig, "/home/a", "/x/cfg/", "/x/cfg/vornik/config"},
        {XdgConfig, nullptr, "/x/cfg", "/x/cfg/vornik/config"},
        {XdgConfig, "/home/a", nullptr, "/home/a/.config/vornik/config"},
        {XdgConfig, "/home/a/", "", "/home/a/.config/vornik/config"},
        {XdgConfig, "/home/a", "x/cfg", "/home/a/.config/vornik/config"},
        {XdgConfig, "/home/a", "~/cfg", "/home/a/.config/vornik/config"},
        {XdgConfig, "/home/a", "/x/\xFF", "/home/a/.config/vornik/config"},
        {XdgConfig, nullptr, nullptr, ".config/vornik/config"},
        {XdgConfig, "", "relative", ".config/vornik/config"},
        {XdgConfig, "/home/\xC0\xAF", nullptr, ".config/vornik/config"},
    };
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(printable(std::string(c.home ? c.home : "(unset)") + " " +
                               (c.xdg_config_home ? c.xdg_config_home : "(unset)")));
        EXPECT_EQ(config_path_for(c.location, c.home, c.xdg_config_home).native(), c.expected);
    }
}

TEST_F(SettingsFile, MissingFileGivesDefaults) {
    expect_settings(load_settings(), Settings{});
    EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(SettingsFile, FirstSaveCreatesFolderAndFourLines) {
    save_settings(false, "fn", "Pop", 1.0f);
    EXPECT_EQ(read_file(config()), DEFAULT_TEXT);
    EXPECT_EQ(entries(folder()), std::set<std::string>{"config"});
}

TEST_F(SettingsFile, SavedChoicesLoadBack) {
    save_settings(true, "right_command", "Submarine", 0.3f);
    expect_settings(
        load_settings(),
        {.mode = "live_default", .hotkey = "right_command", .sound = "Submarine", .volume = 0.3f});
}

TEST_F(SettingsFile, SaveReplacesWholeContent) {
    write_file(config(), "# hand-edited\nmode=live_default\ncolour=red\n" + std::string(500, 'x'));
    save_settings(false, "f14", "Glass", 0.5f);
    EXPECT_EQ(read_file(config()), "mode=muted_default\nhotkey=f14\nsound=Glass\nvolume=0.5\n");
    EXPECT_EQ(entries(folder()), std::set<std::string>{"config"});
}

// A configuration file linked in from elsewhere stays a link, and its target gets the text.
TEST_F(SettingsFile, SaveThroughSymbolicLinkKeepsTheLink) {
    const fs::path elsewhere = home_ / "dotfiles" / "vornik.conf";
    write_file(elsewhere, "mode=live_default\n");
    fs::create_directories(folder());
    fs::create_symlink(elsewhere, config());

    save_settings(false, "f15", "Hero", 0.3f);

    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_file(elsewhere), "mode=muted_default\nhotkey=f15\nsound=Hero\nvolume=0.3\n");
    EXPECT_EQ(entries(folder()), std::set<std::string>{"config"});
    EXPECT_EQ(entries(elsewhere.parent_path()), std::set<std::string>{"vornik.conf"});
}

TEST_F(SettingsFile, InvalidUtf8FileGivesDefaults) {
    write_file(config(), "mode=live_default\nhotkey=f13\nsound=Glass\xC0\nvolume=0.3\n");
    expect_settings(load_settings(), Settings{});
}

// New folders get 0777 and the file 0666, both less the file-creation mask.
TEST_F(SettingsFile, PermissionsFollowUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(home_ / "Library");
        umask(mask);
        save_settings(false, "fn", "Pop", 1.0f);
        for (const fs::path& made :
             {home_ / "Library", home_ / "Library/Application Support", folder()}) {
            EXPECT_EQ(mode_of(made), 0777u & ~mask) << made;
        }
        EXPECT_EQ(mode_of(config()), 0666u & ~mask);
    }
}

TEST_F(SettingsFile, ConfigThatIsAFolder) {
    fs::create_directories(config());
    testing::internal::CaptureStderr();
    const Settings loaded = load_settings();
    save_settings(true, "f13", "Glass", 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_settings(loaded, Settings{});
    EXPECT_TRUE(fs::is_directory(config()));
    EXPECT_EQ(entries(folder()), std::set<std::string>{"config"});
}

// A FIFO at the path must neither hang start-up nor be taken for a file.
TEST_F(SettingsFile, ConfigThatIsAFifo) {
    fs::create_directories(folder());
    ASSERT_EQ(mkfifo(config().c_str(), 0666), 0) << strerror(errno);
    expect_settings(load_settings(), Settings{});
}

// HOME naming a plain file: no folder can be made under it, and nothing is reported.
TEST_F(SettingsFile, FolderCannotBeCreated) {
    const fs::path not_a_folder = home_ / "plain";
    write_file(not_a_folder, "x");
    setenv("HOME", not_a_folder.c_str(), 1);
    testing::internal::CaptureStderr();
    save_settings(false, "fn", "Pop", 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_settings(load_settings(), Settings{});
    EXPECT_EQ(read_file(not_a_folder), "x");
    EXPECT_EQ(entries(home_), std::set<std::string>{"plain"});
}

// Without a usable HOME the file lives relative to the working directory.
TEST_F(SettingsFile, RelativePathWithoutHome) {
    unsetenv("HOME");
    fs::current_path(home_);
    save_settings(true, "f15", "Tink", 0.65f);
    EXPECT_EQ(read_file(config()), "mode=live_default\nhotkey=f15\nsound=Tink\nvolume=0.65\n");
    setenv("HOME", "/Users/\xFF", 1);
    EXPECT_EQ(load_settings().hotkey, "f15");
}

// A file the user made private stays private; the other permission bits are kept too, the
// special ones are not.
TEST_F(SettingsFile, SaveKeepsPermissionBits) {
    umask(077);
    const std::pair<mode_t, mode_t> cases[] = {
        {0600, 0600}, {0640, 0640}, {0644, 0644},  {0604, 0604},
        {0666, 0666}, {0400, 0400}, {04644, 0644},
    };
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        write_file(config(), "mode=live_default\n");
        ASSERT_EQ(chmod(config().c_str(), before), 0);
        save_settings(false, "f14", "Glass", 0.5f);
        EXPECT_EQ(read_file(config()), "mode=muted_default\nhotkey=f14\nsound=Glass\nvolume=0.5\n");
        EXPECT_EQ(mode_of(config()), after);
        EXPECT_EQ(entries(folder()), std::set<std::string>{"config"});
        fs::remove(config());
    }
}

TEST_F(SettingsFile, SaveThroughLinkKeepsTheTargetsBits) {
    const fs::path elsewhere = home_ / "dotfiles" / "vornik.conf";
    write_file(elsewhere, "mode=live_default\n");
    ASSERT_EQ(chmod(elsewhere.c_str(), 0600), 0);
    fs::create_directories(folder());
    fs::create_symlink(elsewhere, config());
    save_settings(false, "fn", "Pop", 1.0f);
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_file(elsewhere), DEFAULT_TEXT);
    EXPECT_EQ(mode_of(elsewhere), 0600u);
}

struct LinkCase {
    const char* name;
    std::string target;  // as written into the link
    fs::path file;       // where the text ends up, relative to HOME
};

// A link the user made and whose target is missing (a fresh checkout of dotfiles, say) stays a
// link: the target is created, and the next start reads it.
TEST_F(SettingsFile, DanglingLinkGetsItsTargetCreated) {
    const LinkCase cases[] = {
        {"absolute", (home_ / "dotfiles/vornik.conf").string(), "dotfiles/vornik.conf"},
        {"relative", "../../../dotfiles/vornik.conf", "dotfiles/vornik.conf"},
        {"beside it", "vornik.conf", "Library/Application Support/Vornik/vornik.conf"},
        {"to a dangling link", (home_ / "dotfiles/next").string(), "dotfiles/vornik.conf"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ / "Library");
        fs::remove_all(home_ / "dotfiles");
        fs::create_directories(folder());
        fs::create_directories(home_ / "dotfiles");
        fs::create_symlink(c.target, config());
        fs::create_symlink("vornik.conf", home_ / "dotfiles/next");

        save_settings(true, "f13", "Glass", 0.3f);

        EXPECT_TRUE(fs::is_symlink(config()));
        EXPECT_EQ(read_file(home_ / c.file),
                  "mode=live_default\nhotkey=f13\nsound=Glass\nvolume=0.3\n");
        EXPECT_EQ(mode_of(home_ / c.file), 0644u);
        EXPECT_EQ(load_settings().hotkey, "f13");
    }
}

// Only the file is created at the far end of a link, never folders there: the link is left
// dangling and the save is dropped.
TEST_F(SettingsFile, DanglingLinkIntoMissingFolderIsLeftAlone) {
    fs::create_directories(folder());
    fs::create_symlink(home_ / "gone/vornik.conf", config());
    save_settings(true, "f13", "Glass", 0.3f);
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_FALSE(fs::exists(home_ / "gone"));
    EXPECT_EQ(entries(folder()), std::set<std::string>{"config"});
    expect_settings(load_settings(), Settings{});
}

TEST_F(SettingsFile, LinkLoopGivesDefaultsAndDropsTheSave) {
    fs::create_directories(folder());
    fs::create_symlink("loop", config());
    fs::create_symlink("config", folder() / "loop");
    testing::internal::CaptureStderr();
    expect_settings(load_settings(), Settings{});
    save_settings(true, "f13", "Glass", 0.3f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(entries(folder()), (std::set<std::string>{"config", "loop"}));
}

// Dotfile managers also link whole folders: a linked folder of the user's own is followed.
TEST_F(SettingsFile, LinkedFolderIsFollowed) {
    const fs::path kept = home_ / "dotfiles" / "Vornik";
    write_file(kept / "config", "hotkey=f15\n");
    fs::create_directories(folder().parent_path());
    fs::create_symlink(kept, folder());
    EXPECT_EQ(load_settings().hotkey, "f15");
    save_settings(false, "f13", "Pop", 1.0f);
    EXPECT_TRUE(fs::is_symlink(folder()));
    EXPECT_EQ(read_file(kept / "config"), "mode=muted_default\nhotkey=f13\nsound=Pop\nvolume=1\n");
}

// What another user owns on the way to the file must not steer where vornik reads or writes:
// such a file gives the defaults and a save leaves everything as it was. Handing a file to
// another user takes root; CI runs as root.
class SettingsOwnership : public SettingsFile {
  protected:
    static constexpr uid_t OTHER = 65534;  // nobody

    void SetUp() override {
        SettingsFile::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
    }

    static void give_away(const fs::path& path) {
        ASSERT_EQ(lchown(path.c_str(), OTHER, OTHER), 0) << path << ": " << strerror(errno);
    }
};

struct OwnershipCase {
    const char* name;
    // Lays out the file (holding FILE_TEXT) and hands something on the way to another user;
    // gives the path whose content must stay as it was.
    std::function<fs::path(const fs::path& home)> lay_out;
};

constexpr std::string_view FILE_TEXT = "mode=live_default\nhotkey=f13\nsound=Glass\n";

TEST_F(SettingsOwnership, AnythingOfAnotherUserOnTheWayIsRefused) {
    const auto plain = [](const fs::path& home, const char* given) {
        const fs::path config = home / "Library/Application Support/Vornik/config";
        write_file(config, FILE_TEXT);
        give_away(home / given);
        return config;
    };
    // The file lives in dotfiles/, reached through a link at the usual place.
    const auto linked = [](const fs::path& home, const char* given) {
        const fs::path target = home / "dotfiles/vornik.conf";
        write_file(target, FILE_TEXT);
        fs::create_directories(home / "Library/Application Support/Vornik");
        fs::create_symlink(target, home / "Library/Application Support/Vornik/config");
        give_away(home / given);
        return target;
    };
    // The whole Vornik folder is a link into dotfiles/.
    const auto linked_folder = [](const fs::path& home, const char* given) {
        const fs::path target = home / "dotfiles/Vornik/config";
        write_file(target, FILE_TEXT);
        fs::create_directories(home / "Library/Application Support");
        fs::create_symlink(home / "dotfiles/Vornik", home / "Library/Application Support/Vornik");
        give_away(home / given);
        return target;
    };
    const OwnershipCase cases[] = {
        {"Library", [&](const fs::path& h) { return plain(h, "Library"); }},
        {"Application Support",
         [&](const fs::path& h) { return plain(h, "Library/Application Support"); }},
        {"Vornik",
         [&](const fs::path& h) { return plain(h, "Library/Application Support/Vornik"); }},
        {"the file",
         [&](const fs::path& h) { return plain(h, "Library/Application Support/Vornik/config"); }},
        {"the link to the file",
         [&](const fs::path& h) { return linked(h, "Library/Application Support/Vornik/config"); }},
        {"the file the link leads to",
         [&](const fs::path& h) { return linked(h, "dotfiles/vornik.conf"); }},
        {"the link to the folder",
         [&](const fs::path& h) { return linked_folder(h, "Library/Application Support/Vornik"); }},
        {"the folder the link leads to",
         [&](const fs::path& h) { return linked_folder(h, "dotfiles/Vornik"); }},
    };
    for (const OwnershipCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ / "Library");
        fs::remove_all(home_ / "dotfiles");
        const fs::path kept = c.lay_out(home_);
        const std::set<std::string> before = entries(kept.parent_path());

        testing::internal::CaptureStderr();
        expect_settings(load_settings(), Settings{});
        save_settings(false, "f15", "Pop", 1.0f);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        EXPECT_EQ(read_file(kept), FILE_TEXT);
        EXPECT_EQ(entries(kept.parent_path()), before);
    }
}

// The reproduction: without HOME, in a shared folder, another user has laid out the folders
// and planted a link to one of the user's dotfiles.
TEST_F(SettingsOwnership, LinkPlantedInASharedFolderIsNotFollowed) {
    const fs::path shared = home_ / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const fs::path dotfile = home_ / ".profile";
    write_file(dotfile, "export PATH\n");
    const fs::path planted = shared / "Library/Application Support/Vornik/config";
    fs::create_directories(planted.parent_path());
    fs::create_symlink(dotfile, planted);
    for (const fs::path& p : {planted, planted.parent_path(), planted.parent_path().parent_path(),
                              shared / "Library"}) {
        give_away(p);
    }
    unsetenv("HOME");
    fs::current_path(shared);

    save_settings(true, "f13", "Glass", 0.3f);
    expect_settings(load_settings(), Settings{});

    EXPECT_EQ(read_file(dotfile), "export PATH\n");
    EXPECT_TRUE(fs::is_symlink(planted));
}

}  // namespace
}  // namespace vornik
