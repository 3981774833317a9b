#include "handoff.h"
#include "expected.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornik {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using test::ABOUT_SCRIPT;
using test::ABOUT_TEXT;

// Written out rather than taken from the unit, so a changed piece shows up here.
std::string expected_script(std::string_view title, std::string_view message) {
    return "display dialog \""s + std::string(message) + "\" with title \"" + std::string(title) +
           "\" buttons {\"OK\"} default button \"OK\" with icon note";
}

struct TextCase {
    std::string_view title;
    std::string_view message;
    std::string_view title_in_script;
    std::string_view message_in_script;
};

const TextCase TEXT_CASES[] = {
    {"Say \"hi\"", "He said \"no\", then \"yes\"", "Say 'hi'", "He said 'no', then 'yes'"},
    {"\"", "\"\"", "'", "''"},
    {"It's Vornik's", "don't 'quote' me", "It's Vornik's", "don't 'quote' me"},
    {"{OK}", "$HOME $(id) `id` ${x} *?;&|<>", "{OK}", "$HOME $(id) `id` ${x} *?;&|<>"},
    {"About \u2014 \u00fcber", "\u65e5\u672c \u2014 caf\u00e9", "About \u2014 \u00fcber",
     "\u65e5\u672c \u2014 caf\u00e9"},
    // Backslashes are the script language's own escapes and pass through untouched.
    {"a\\nb", "C:\\path\\ and \\\"x\\\"", "a\\nb", "C:\\path\\ and \\'x\\'"},
    {"-e", "--help", "-e", "--help"},
    {"line\nbreak", "tab\there\r\n", "line\nbreak", "tab\there\r\n"},
    {"", "", "", ""},
};

TEST(DialogScript, EmptyTextsGiveTheThreePiecesJoined) {
    const std::string script = dialog_script("", "");
    EXPECT_EQ(script,
              "display dialog \"\" with title \"\" buttons {\"OK\"} default button \"OK\" "
              "with icon note");
    EXPECT_EQ(script.size(), 16u + 14u + 51u);
}

TEST(DialogScript, QuotesBecomeApostrophesAndNothingElseChanges) {
    for (const TextCase& c : TEXT_CASES) {
        SCOPED_TRACE("title=" + std::string(c.title) + " message=" + std::string(c.message));
        const std::string script = dialog_script(c.title, c.message);
        EXPECT_EQ(script, expected_script(c.title_in_script, c.message_in_script));
        EXPECT_EQ(script.size(), 81 + c.title.size() + c.message.size());
    }
}

TEST(DialogScript, AboutTextGivesTheAboutScript) {
    EXPECT_EQ(dialog_script("About Vornik", ABOUT_TEXT), ABOUT_SCRIPT);
}

TEST(DialogScript, MessageComesBeforeTitle) {
    const std::string normal = dialog_script("About Vornik", "Hello");
    const std::string swapped = dialog_script("Hello", "About Vornik");
    EXPECT_EQ(normal.rfind("display dialog \"Hello\" with title \"About Vornik\" buttons", 0), 0u);
    EXPECT_EQ(swapped.rfind("display dialog \"About Vornik\" with title \"Hello\" buttons", 0), 0u);
}

// One start of a stand-in program, as the stand-in recorded it.
struct Launch {
    pid_t pid;
    // A #! interpreter puts the script's path where argv[0] was, so element 0 is the file that
    // the PATH lookup found; the rest are the arguments exactly as passed.
    std::vector<std::string> argv;
};

enum class ChildState { running, exited, gone };

// Looks at a child without collecting it (WNOWAIT), so the unit's own sweep stays observable.
ChildState child_state(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
        return ChildState::gone;
    }
    return info.si_pid == 0 ? ChildState::running : ChildState::exited;
}

bool has_any_child() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The unit never waits for its children, so the tests wait for them: a synchronisation bound,
// not a timing assertion.
template <typename Done>
bool wait_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> read_records(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> records;
    std::string record;
    for (char c : bytes) {
        if (c == '\0') {
            records.push_back(record);
            record.clear();
        } else {
            record.push_back(c);
        }
    }
    return records;
}

// Puts stand-ins for `osascript` and `open` first on PATH. Each records its argument list,
// NUL-separated so that quotes and newlines stay unambiguous, and renames the record into place
// so it appears whole.
class HandoffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vornik-handoff-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(dir_.string().find('\''), std::string::npos);

        if (const char* path = getenv("PATH")) saved_path_ = path;
        set_path(dir_.string() + (saved_path_ ? ":" + *saved_path_ : ""));

        write_stand_in("osascript", "exit 0");
        write_stand_in("open", "exit 0");
        reap_finished_children();
    }

    void TearDown() override {
        // Whatever a test left behind is stopped and collected here, so no process outlives it.
        for (pid_t pid : pids_) {
            const ChildState state = child_state(pid);
            if (state == ChildState::gone) continue;
            if (state == ChildState::running) kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (saved_path_) {
            set_path(*saved_path_);
        } else {
            unsetenv("PATH");
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static void set_path(const std::string& path) { setenv("PATH", path.c_str(), 1); }

    // `tail` runs after the record is in place: how the stand-in ends.
    void write_stand_in(const std::string& name, const std::string& tail) {
        const std::string dir = "'" + dir_.string() + "/";
        const std::string temp = dir + "." + name + ".'$$";
        const fs::path file = dir_ / name;
        {
            std::ofstream out(file);
            out << "#!/bin/sh\n"
                << "printf '%s\\0' \"$0\" \"$@\" > " << temp << " && /bin/mv " << temp << " " << dir
                << name << ".args.'$$\n"
                << tail << "\n";
        }
        fs::permissions(file, fs::perms::owner_all);
    }

    // Waits until `count` new records of `name` exist, then takes them in. Their pids are kept
    // so that TearDown can collect every child.
    std::vector<Launch> wait_for_launches(const std::string& name, size_t count) {
        const std::string prefix = name + ".args.";
        const auto records = [&] {
            std::vector<fs::path> found;
            for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
                if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                    found.push_back(entry.path());
                }
            }
            return found;
        };
        wait_until([&] { return records().size() >= count; });

        std::vector<Launch> launches;
        for (const fs::path& file : records()) {
            const pid_t pid = std::stoi(file.filename().string().substr(prefix.size()));
            pids_.push_back(pid);
            launches.push_back({pid, read_records(file)});
            fs::remove(file);
        }
        return launches;
    }

    std::optional<Launch> wait_for_launch(const std::string& name) {
        std::vector<Launch> launches = wait_for_launches(name, 1);
        if (launches.size() != 1) {
            ADD_FAILURE() << launches.size() << " starts of " << name << " instead of one";
            return std::nullopt;
        }
        return launches.front();
    }

    std::string stand_in(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::optional<std::string> saved_path_;
    std::vector<pid_t> pids_;
};

TEST_F(HandoffTest, AboutDialogStartsOsascriptWithTheScript) {
    show_dialog("About Vornik", ABOUT_TEXT);

    const std::optional<Launch> launch = wait_for_launch("osascript");
    ASSERT_TRUE(launch);
    ASSERT_EQ(launch->argv.size(), 3u);
    EXPECT_EQ(launch->argv[0], stand_in("osascript"));
    EXPECT_EQ(launch->argv[1], "-e");
    EXPECT_EQ(launch->argv[2], ABOUT_SCRIPT);
    EXPECT_EQ(launch->argv[2].rfind("display dialog \""s + std::string(ABOUT_TEXT), 0), 0u);
}

TEST_F(HandoffTest, DialogTextsReachTheChildByteForByte) {
    for (const TextCase& c : TEXT_CASES) {
        SCOPED_TRACE("title=" + std::string(c.title) + " message=" + std::string(c.message));
        show_dialog(c.title, c.message);

        const std::optional<Launch> launch = wait_for_launch("osascript");
        ASSERT_TRUE(launch);
        const std::vector<std::string> want = {
            stand_in("osascript"), "-e", expected_script(c.title_in_script, c.message_in_script)};
        EXPECT_EQ(launch->argv, want);
    }
}

TEST_F(HandoffTest, EveryDialogStartsItsOwnChild) {
    show_dialog("About Vornik", ABOUT_TEXT);
    show_dialog("About Vornik", ABOUT_TEXT);

    const std::vector<Launch> launches = wait_for_launches("osascript", 2);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_NE(launches[0].pid, launches[1].pid);
    EXPECT_EQ(launches[0].argv, launches[1].argv);
}

TEST_F(HandoffTest, OpenUrlPassesTheAddressAsTheOnlyArgument) {
    const std::string_view addresses[] = {
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
        "-a Calculator",
        "https://example.com/?q=\"a b\"&x='$y'`z`\n\u2014",
        "",
    };
    for (std::string_view address : addresses) {
        SCOPED_TRACE(std::string(address));
        open_url(address);

        const std::optional<Launch> launch = wait_for_launch("open");
        ASSERT_TRUE(launch);
        const std::vector<std::string> want = {stand_in("open"), std::string(address)};
        EXPECT_EQ(launch->argv, want);
    }
}

TEST_F(HandoffTest, MissingProgramsAreDroppedSilently) {
    const fs::path empty = dir_ / "empty";
    fs::create_directory(empty);
    set_path(empty.string());
    ASSERT_FALSE(has_any_child());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    show_dialog("About Vornik", ABOUT_TEXT);
    open_url("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // A child that had been started would still exist: only the next launch collects it.
    EXPECT_FALSE(has_any_child());
    EXPECT_TRUE(fs::is_empty(empty));
}

TEST_F(HandoffTest, ArgumentWithNulIsNotLaunched) {
    ASSERT_FALSE(has_any_child());
    const std::string_view with_nul("before\0after", 12);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    show_dialog("About Vornik", with_nul);
    open_url(with_nul);
    launch_detached("osascript", {"-e", with_nul});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(has_any_child());
}

TEST_F(HandoffTest, FailingChildIsIgnoredAndCollected) {
    write_stand_in("osascript", "exit 1");
    show_dialog("About Vornik", ABOUT_TEXT);

    const std::optional<Launch> launch = wait_for_launch("osascript");
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->argv.size(), 3u);
    ASSERT_TRUE(wait_until([&] { return child_state(launch->pid) != ChildState::running; }));
    reap_finished_children();
    EXPECT_EQ(child_state(launch->pid), ChildState::gone);
}

TEST_F(HandoffTest, HangingChildIsNeitherWaitedForNorStopped) {
    write_stand_in("osascript", "exec /bin/sleep 60");
    show_dialog("About Vornik", ABOUT_TEXT);
    const std::optional<Launch> dialog = wait_for_launch("osascript");
    ASSERT_TRUE(dialog);

    // The sweep before this launch must pass over the running child instead of waiting for it.
    open_url("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    const std::optional<Launch> pane = wait_for_launch("open");
    ASSERT_TRUE(pane);

    reap_finished_children();
    EXPECT_EQ(child_state(dialog->pid), ChildState::running);  // TearDown stops it.
}

TEST_F(HandoffTest, FinishedChildrenAreCollectedBeforeTheNextLaunch) {
    constexpr size_t COUNT = 20;
    for (size_t i = 0; i < COUNT; ++i) show_dialog("About Vornik", ABOUT_TEXT);
    const std::vector<Launch> launches = wait_for_launches("osascript", COUNT);
    ASSERT_EQ(launches.size(), COUNT);

    // Some may already have been collected by a later launch's sweep; the rest are zombies now.
    for (const Launch& launch : launches) {
        ASSERT_TRUE(wait_until([&] { return child_state(launch.pid) != ChildState::running; }));
    }
    open_url("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");

    for (const Launch& launch : launches) {
        EXPECT_EQ(child_state(launch.pid), ChildState::gone) << "pid " << launch.pid;
    }
    ASSERT_TRUE(wait_for_launch("open"));
}

}  // namespace
}  // namespace vornik
