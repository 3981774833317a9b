#include "handoff.h"
#include "child_view.h"
#include "expected.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vornik {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using test::ABOUT_NOTIFICATION_BODY;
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

// ---- The argument lists of each kind of hand-off ----

constexpr std::string_view PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

TEST(Handoffs, ThisBuildHandsToThePlatformsPrograms) {
    const platform::Handoffs& h = platform::HANDOFFS;
    EXPECT_EQ(h.dialog, platform::DialogKind::script);
    if (platform::SIMULATED) {
        // The scripted world: whatever stands in PATH.
        EXPECT_EQ(h.dialog_program, "osascript");
        EXPECT_EQ(h.opener, "open");
    } else {
        EXPECT_EQ(h.dialog_program, "/usr/bin/osascript");
        EXPECT_EQ(h.opener, "/usr/bin/open");
    }
}

TEST(Handoffs, ScriptDialogsAndAddressesKeepTheirArgumentLists) {
    const platform::Handoffs mac = {platform::DialogKind::script, "/usr/bin/osascript",
                                    "/usr/bin/open"};
    EXPECT_EQ(dialog_command(mac, "About Vornik", ABOUT_TEXT),
              (Command{"/usr/bin/osascript", "-e", std::string(ABOUT_SCRIPT)}));
    EXPECT_EQ(open_command(mac, PANE), (Command{"/usr/bin/open", std::string(PANE)}));
}

// On Debian `open` is openvt and there is no osascript.
TEST(Handoffs, TheDesktopNotifiesAndOpensWithXdgOpen) {
    const platform::Handoffs& desktop = platform::DESKTOP_HANDOFFS;
    EXPECT_EQ(dialog_command(desktop, "About Vornik", ABOUT_TEXT),
              (Command{"notify-send", "--app-name=Vornik", "--", "About Vornik",
                       std::string(ABOUT_NOTIFICATION_BODY)}));
    EXPECT_EQ(open_command(desktop, "https://example.com/a b"),
              (Command{"xdg-open", "https://example.com/a b"}));
}

struct NotificationCase {
    std::string_view title;
    std::string_view message;
    std::string_view body;  // the argument; notify-send turns each "\\" back into one '\'
};

const NotificationCase NOTIFICATION_CASES[] = {
    {"About Vornik", ABOUT_TEXT, ABOUT_NOTIFICATION_BODY},
    // No script language reads a notification: quotes stay as they are.
    {"Say \"hi\"", "He said \"no\", then 'yes'", "He said \"no\", then 'yes'"},
    // "\n" and "\\" read as in the script; every other backslash reaches the server as it is.
    {"a\\nb", "C:\\path\\ \\t \\101 \\\"x\\\"", "C:\\\\path\\\\ \\\\t \\\\101 \\\\\"x\\\\\""},
    {"Trailing", "ends in \\", "ends in \\\\"},
    {"Escaped backslash", "\\\\n", "\\\\n"},
    {"Escaped, then a break", "\\\\\\n", "\\\\\n"},
    {"Line feeds", "\\n\\n\\n", "\n\n\n"},
    {"Real breaks", "tab\there\r\nnext", "tab\there\r\nnext"},
    // After "--" a title or body that looks like an option is text.
    {"-e", "--help", "--help"},
    {"--app-name=Other", "-u critical", "-u critical"},
    {"{OK}", "$HOME $(id) `id` ${x} *?;&|<>", "$HOME $(id) `id` ${x} *?;&|<>"},
    {"About \u2014 \u00fcber", "\u65e5\u672c \u2014 caf\u00e9", "\u65e5\u672c \u2014 caf\u00e9"},
    {"", "", ""},
};

TEST(Handoffs, NotificationArgumentsTable) {
    for (const NotificationCase& c : NOTIFICATION_CASES) {
        SCOPED_TRACE("title=" + std::string(c.title) + " message=" + std::string(c.message));
        EXPECT_EQ(notification_body(c.message), c.body);
        EXPECT_EQ(dialog_command(platform::DESKTOP_HANDOFFS, c.title, c.message),
                  (Command{"notify-send", "--app-name=Vornik", "--", std::string(c.title),
                           std::string(c.body)}));
    }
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
        // On a Mac the hand-offs start the system's own programs by path, whatever PATH says.
        if (!platform::SIMULATED) GTEST_SKIP() << "the hand-offs do not look at PATH here";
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

    // `tail` runs after the record is in place: how the stand-in ends. `head` runs before it.
    void write_stand_in(const std::string& name, const std::string& tail,
                        const std::string& head = "") {
        const std::string dir = "'" + dir_.string() + "/";
        const std::string temp = dir + "." + name + ".'$$";
        const fs::path file = dir_ / name;
        {
            std::ofstream out(file);
            out << "#!/bin/sh\n"
                << head << "printf '%s\\0' \"$0\" \"$@\" > " << temp << " && /bin/mv " << temp
                << " " << dir << name << ".args.'$$\n"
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
    launch_detached({"osascript", "-e", std::string(with_nul)});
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

// ---- What a child starts with ----

using test::ChildView;

unsigned long long signal_bit(int signal_number) {
    return 1ull << (signal_number - 1);
}

std::string link_of(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// Shell lines that record the shell's own descriptors and the signal masks it started with into
// NAME.seen.PID, whole. The listing is made by a child that writes its file itself: a
// redirection would open it in the shell, and the shell's own listing would open the folder.
// The masks are read by grep, which inherits them: the shell blocks every signal while it
// waits for a child.
std::string probe_lines(const fs::path& dir, const std::string& name) {
    const std::string temp = "'" + dir.string() + "/.seen.'$$";
    return "/usr/bin/find /proc/$$/fd -mindepth 1 -fprintf " + temp + " 'fd %f %l\\n'" +
           "\n/usr/bin/grep -E '^Sig(Ign|Blk):' /proc/self/status >> " + temp + "\n/bin/mv " +
           temp + " '" + dir.string() + "/" + name + ".seen.'$$\n";
}

ChildView read_view(const fs::path& file) {
    return test::read_child_view(file);
}

class ChildStartTest : public HandoffTest {
  protected:
    void SetUp() override {
        HandoffTest::SetUp();
        if (IsSkipped()) return;
        if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to look at a child with";
        write_stand_in("osascript", "exit 0", probe_lines(dir_, "osascript"));
    }

    // Shows a dialog and gives what its child saw.
    std::optional<ChildView> start_and_look() {
        show_dialog("About Vornik", ABOUT_TEXT);
        const std::optional<Launch> launch = wait_for_launch("osascript");
        if (!launch) return std::nullopt;
        // The probe is in place before the record.
        return read_view(dir_ / ("osascript.seen." + std::to_string(launch->pid)));
    }
};

TEST_F(ChildStartTest, ChildReadsNullAndKeepsOnlyTheStandardDescriptors) {
    // Our input a pipe, and descriptors a careless start would pass on: without close-on-exec,
    // one low and one high.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const int saved_input = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved_input, 0);
    ASSERT_EQ(dup2(input[0], STDIN_FILENO), STDIN_FILENO);
    const int low = open("/dev/zero", O_RDONLY);
    ASSERT_GE(low, 0);
    ASSERT_EQ(dup2(low, 200), 200);
    const std::string out = link_of("/proc/self/fd/1");
    const std::string err = link_of("/proc/self/fd/2");

    const std::optional<ChildView> view = start_and_look();

    dup2(saved_input, STDIN_FILENO);
    for (int fd : {saved_input, input[0], input[1], low, 200}) close(fd);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->fds.at(0), "/dev/null");
    EXPECT_EQ(view->fds.at(1), out);
    EXPECT_EQ(view->fds.at(2), err);
    // The shell holds its script open; nothing else may be there.
    for (const auto& [fd, target] : view->fds) {
        if (fd > 2) {
            EXPECT_EQ(target, stand_in("osascript")) << "descriptor " << fd;
        }
    }
}

TEST_F(ChildStartTest, ClosedOutputsAreNullInTheChild) {
    const int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
    const int saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved_out, 0);
    ASSERT_GE(saved_err, 0);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);

    show_dialog("About Vornik", ABOUT_TEXT);

    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    const std::optional<Launch> launch = wait_for_launch("osascript");
    ASSERT_TRUE(launch);
    const ChildView view = read_view(dir_ / ("osascript.seen." + std::to_string(launch->pid)));
    EXPECT_EQ(view.fds.at(1), "/dev/null");
    EXPECT_EQ(view.fds.at(2), "/dev/null");
}

// The program ignores SIGPIPE and will block or ignore the signals it handles itself; none of
// that reaches a child.
TEST_F(ChildStartTest, ChildStartsWithDefaultSignalsAndNoneBlocked) {
    const int ignored[] = {SIGPIPE, SIGHUP, SIGINT, SIGTERM};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before[std::size(ignored)];
    for (size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &ignore, &before[i]);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &old_mask);

    const std::optional<ChildView> view = start_and_look();

    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    for (size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &before[i], nullptr);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->blocked, 0u);
    for (int signal_number : ignored) {
        EXPECT_EQ(view->ignored & signal_bit(signal_number), 0u) << "signal " << signal_number;
    }
}

}  // namespace
}  // namespace vornik
