// Keystrokes stay private: a long stream of key events that are not a press of the selected
// hotkey goes through the tap of the running program and leaves no trace anywhere: not on
// standard error or output, not in the configuration file, not in any child process, and no
// change of state beyond the press latch.
#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"

namespace vornik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Key {
    const char* id;
    int kind;  // 0 Fn, 1 modifier, 2 ordinary key
    int64_t keycode;
    uint64_t mask;
};
constexpr Key KEYS[] = {
    {"fn", 0, 63, 0x800000},
    {"right_command", 1, 54, 0x100000},
    {"right_option", 1, 61, 0x80000},
    {"right_control", 1, 62, 0x40000},
    {"f13", 2, 105, 0},
    {"f14", 2, 107, 0},
    {"f15", 2, 113, 0},
};

const Key& key(std::string_view id) {
    for (const Key& k : KEYS)
        if (k.id == id) return k;
    return KEYS[0];
}

// The recognition rules, to tell a press from everything else and to follow the latch.
struct Latch {
    const Key* selected;
    bool down = false;

    // Whether the event would toggle; otherwise the latch is moved as the program moves it.
    bool press(uint32_t type, uint64_t flags, int64_t code, int64_t autorepeat) {
        if (selected->kind == 2) return autorepeat == 0 && type == 10 && code == selected->keycode;
        if (type != 12 || (selected->kind == 1 && code != selected->keycode)) return false;
        const bool pressed = (flags & selected->mask) != 0;
        if (pressed && !down) return true;
        down = pressed;
        return false;
    }
};

std::string hex(uint64_t value) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// `count` commands of varied key events, none of them a press of `latch.selected`: typing
// with and without modifiers, auto-repeat, modifier changes of every kind, other hotkeys.
std::vector<std::string> private_keystrokes(Latch& latch, size_t count, unsigned seed) {
    std::mt19937_64 random(seed);
    auto pick = [&](uint64_t n) {
        return std::uniform_int_distribution<uint64_t>(0, n - 1)(random);
    };
    constexpr uint64_t BITS[] = {0x10000,  0x20000,  0x40000, 0x80000, 0x100000,
                                 0x200000, 0x800000, 0x100,   0x2,     0x4};
    constexpr int64_t MODIFIER_CODES[] = {54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    auto flags = [&]() -> uint64_t {
        if (pick(20) == 0) return random();  // any 64 bits at all
        uint64_t f = 0;
        for (uint64_t bit : BITS)
            if (pick(4) == 0) f |= bit;
        return f;
    };
    auto code = [&]() -> int64_t {
        switch (pick(4)) {
            case 0:
                return MODIFIER_CODES[pick(std::size(MODIFIER_CODES))];
            case 1:
                return KEYS[pick(std::size(KEYS))].keycode;
            case 2:
                return static_cast<int64_t>(pick(65536));
            default:
                return static_cast<int64_t>(pick(128));
        }
    };
    std::vector<std::string> lines;
    while (lines.size() < count) {
        uint32_t type = 0;
        uint64_t f = 0;
        int64_t c = 0;
        int64_t repeat = 0;
        std::string line;
        switch (pick(6)) {
            case 0:
            case 1:
                type = 10;
                c = code();
                f = pick(2) == 0 ? 0 : flags();
                repeat = pick(4) == 0 ? 1 : 0;
                line = "keydown " + std::to_string(c) + " " + hex(f) + (repeat ? " repeat" : "");
                break;
            case 2:
                type = 11;
                c = code();
                line = "keyup " + std::to_string(c);
                break;
            case 3:
            case 4:
                type = 12;
                f = flags();
                c = code();
                line = "flags " + hex(f) + " " + std::to_string(c);
                break;
            default: {
                const Key& other = KEYS[pick(std::size(KEYS))];
                const bool down = pick(2) == 0;
                line = std::string(down ? "press " : "release ") + other.id;
                c = other.keycode;
                if (other.kind == 2) {
                    type = down ? 10 : 11;
                } else {
                    type = 12;
                    f = down ? other.mask : 0;
                }
                break;
            }
        }
        Latch trial = latch;
        if (trial.press(type, f, c, repeat)) continue;
        latch = trial;
        lines.push_back(line);
    }
    return lines;
}

struct FileStamp {
    std::string bytes;
    ino_t inode = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return bytes == o.bytes && inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::ostream& operator<<(std::ostream& os, const FileStamp& s) {
    return os << "inode " << s.inode << ", mtime " << s.mtime.tv_sec << "." << s.mtime.tv_nsec
              << ", [" << s.bytes << "]";
}

struct PrivacyCase {
    const char* hotkey;
    bool held;  // the selected key is held down (latch set) when the stream begins
};

class Privacy : public E2eTest, public ::testing::WithParamInterface<PrivacyCase> {
  protected:
    FileStamp stamp() const {
        FileStamp s;
        s.bytes = config();
        struct stat info {};
        if (stat(config_path().c_str(), &info) == 0) {
            s.inode = info.st_ino;
            s.mtime = info.st_mtim;
        }
        return s;
    }
};

TEST_P(Privacy, KeystrokesLeaveNoTrace) {
    const Key& selected = key(GetParam().hotkey);
    const std::string saved =
        std::string("mode=live_default\nhotkey=") + selected.id + "\nsound=Glass\nvolume=0.3\n";
    write_config(saved);
    Session s = session();
    EXPECT_THAT(s.step("wait 0"), ElementsAre("sim: image mic.fill", "sim: image mic.fill"));
    Latch latch{&selected};
    if (GetParam().held) {
        EXPECT_THAT(s.step(std::string("press ") + selected.id),
                    ElementsAre("sim: image mic.slash.fill", "sim: play Glass 0.3"));
        latch.down = true;
    }
    const std::vector<std::string> before = s.step("state");
    const FileStamp file_before = stamp();
    EXPECT_EQ(file_before.bytes, saved);
    EXPECT_THAT(s.take_err(), ElementsAre("[tap] installed \xE2\x80\x94 hotkey is live",
                                          "\xE2\x9C\x85 Vornik running in the menu bar."));

    std::string stream;
    for (const std::string& line : private_keystrokes(latch, 5000, 1234)) stream += line + "\n";
    stream += "state";
    EXPECT_EQ(s.step(stream), before) << "the stream printed something or changed the state";
    EXPECT_THAT(s.take_err(), IsEmpty());
    EXPECT_EQ(stamp(), file_before) << "the file was written";
    EXPECT_EQ(recorded(), 0u) << "a child process was started";

    // The latch is where the rules put it: a press now toggles exactly when it is up.
    const bool toggles = selected.kind == 2 || !latch.down;
    const std::vector<std::string> probe = s.step(std::string("press ") + selected.id);
    if (toggles) {
        const bool was_muted = GetParam().held;
        EXPECT_THAT(probe,
                    ElementsAre(was_muted ? "sim: image mic.fill" : "sim: image mic.slash.fill",
                                "sim: play Glass 0.3"));
    } else {
        EXPECT_THAT(probe, IsEmpty());
    }

    // Hand-offs do reach the stand-ins in this setup, so the count of none above means none.
    s.step("click About Vornik");
    const auto calls = handoffs(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], "osascript");
    const RunResult r = s.finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(config(), saved);
}

INSTANTIATE_TEST_SUITE_P(
    Hotkeys, Privacy,
    ::testing::Values(PrivacyCase{"fn", false}, PrivacyCase{"fn", true},
                      PrivacyCase{"right_command", false}, PrivacyCase{"right_command", true},
                      PrivacyCase{"right_option", false}, PrivacyCase{"right_control", true},
                      PrivacyCase{"f13", false}, PrivacyCase{"f15", false}),
    [](const auto& info) {
        return std::string(info.param.hotkey) + (info.param.held ? "_held" : "");
    });

}  // namespace
}  // namespace vornik::test
