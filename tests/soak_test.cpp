// Crash safety of the configuration file: the built program is fed menu choices (each one
// saves) and killed with SIGKILL at arbitrary moments, hundreds of times, and the file must
// always hold a whole content that some save wrote.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings.h"

extern char** environ;

namespace vornik::test {
namespace {

namespace fs = std::filesystem;

// Rounds of start, choices, kill. Each is a few milliseconds, sanitized builds included: a
// killed program never gets to its exit-time leak check.
constexpr int KILLS = 600;

constexpr std::string_view TEMP_PREFIX = ".config.tmp.";

std::optional<std::string> read_if_exists(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The four choices as the program writes them.
struct Content {
    std::string mode = "muted_default";
    std::string hotkey = "fn";
    std::string sound = "Pop";
    std::string volume = "1";

    std::string text() const {
        return "mode=" + mode + "\nhotkey=" + hotkey + "\nsound=" + sound + "\nvolume=" + volume +
               "\n";
    }
};

// A menu choice: the command that makes it and what it does to the saved content.
struct Choice {
    std::string command;
    std::string Content::*field;
    std::string value;
};

std::vector<Choice> menu_choices() {
    std::vector<Choice> choices = {
        {"click Toggle \xC2\xB7 muted by default", &Content::mode, "muted_default"},
        {"click Toggle \xC2\xB7 live by default", &Content::mode, "live_default"},
        {"click Volume > Low", &Content::volume, "0.3"},
        {"click Volume > Medium", &Content::volume, "0.65"},
        {"click Volume > Loud", &Content::volume, "1"},
    };
    const std::pair<const char*, const char*> hotkeys[] = {
        {"Fn (globe)", "fn"},
        {"Right Command", "right_command"},
        {"Right Option", "right_option"},
        {"Right Control", "right_control"},
        {"F13", "f13"},
        {"F14", "f14"},
        {"F15", "f15"},
    };
    for (const auto& [label, id] : hotkeys) {
        choices.push_back({std::string("click Toggle Key > ") + label, &Content::hotkey, id});
    }
    for (const char* sound : {"Pop", "Tink", "Funk", "Glass", "Ping", "Purr", "Submarine", "Bottle",
                              "Hero", "Blow", "None"}) {
        choices.push_back({std::string("click Sound > ") + sound, &Content::sound, sound});
    }
    return choices;
}

// The program with a pipe on each of standard input and output; standard error goes to a
// file so that a crash can be shown.
class Child {
  public:
    Child(const fs::path& home, const fs::path& err_path) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        // The test's own environment (sanitizer settings included), with our HOME and PATH.
        std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (v.rfind("HOME=", 0) != 0 && v.rfind("PATH=", 0) != 0) env.emplace_back(v);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string program = VORNIK_BINARY;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) kill_and_reap();
        close_input();
        if (out_ >= 0) close(out_);
    }

    bool started() const { return pid_ > 0; }

    // A write to a program that died already fails with EPIPE; the exit status tells why.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        size_t done = 0;
        while (in_ >= 0 && done < text.size()) {
            const ssize_t n = write(in_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // Reads standard output until a line starting with `prefix` has arrived, for at most
    // `timeout`. False on time-out or end of output.
    bool wait_for_line(std::string_view prefix, std::chrono::microseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t start = 0;
            for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
                if (std::string_view(buffer_).substr(start, nl - start).rfind(prefix, 0) == 0) {
                    buffer_.erase(0, nl + 1);
                    return true;
                }
            }
            buffer_.erase(0, start);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Gives the program at most `timeout` to say anything more: a random pause in its stream.
    void let_run(std::chrono::microseconds timeout) {
        pollfd p{out_, POLLIN, 0};
        const timespec wait{0, static_cast<long>(timeout.count()) * 1000};
        if (ppoll(&p, 1, &wait, nullptr) > 0) {
            char chunk[4096];
            (void)read(out_, chunk, sizeof chunk);
        }
    }

    // Reads standard output to its end, for at most `timeout`; true once it has ended.
    bool wait_for_end(std::chrono::microseconds timeout) {
        while (wait_for_line("sim:", timeout)) {
        }
        pollfd p{out_, POLLIN, 0};
        char chunk[1];
        return poll(&p, 1, 0) > 0 && read(out_, chunk, sizeof chunk) == 0;
    }

    // SIGKILL and the exit status; the status tells whether it was our kill that ended it.
    int kill_and_reap() {
        kill(pid_, SIGKILL);
        return reap();
    }

    int reap() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class SoakSaves : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vornik-soak-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        home_ = root_ / "home";
        fs::create_directories(home_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &saved_pipe_action_);
    }
    void TearDown() override {
        sigaction(SIGPIPE, &saved_pipe_action_, nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path folder() const { return home_ / "Library/Application Support/Vornik"; }
    fs::path config() const { return folder() / "config"; }
    fs::path err_path() const { return root_ / "stderr"; }
    std::string err_text() const { return read_if_exists(err_path()).value_or(""); }

    // Only the file and temporary files of the writer's own naming may be in the folder.
    ::testing::AssertionResult only_config_and_temps(int& temps) const {
        temps = 0;
        for (const std::string& name : entries(folder())) {
            if (name == "config") continue;
            if (name.rfind(TEMP_PREFIX, 0) == 0) {
                ++temps;
                continue;
            }
            return ::testing::AssertionFailure() << "unexpected entry " << name;
        }
        return ::testing::AssertionSuccess();
    }

    fs::path root_, home_;
    struct sigaction saved_pipe_action_ {};
};

// A hand-edited file that reads as `model` but is not in the written form, so that the
// start-up save has something to replace.
std::string hand_edited(const Content& model, int variant) {
    switch (variant) {
        case 0:
            return "# edited by hand\r\nmode=" + model.mode + "\r\nhotkey=" + model.hotkey +
                   "\r\nsound=" + model.sound + "\r\nvolume=" + model.volume + "\r\n";
        case 1:
            return "  volume = " + model.volume + "  \nsound=" + model.sound +
                   "\nhotkey=" + model.hotkey + "\nmode=" + model.mode + "\ncolour=red";
        default:
            return model.text() + "\n\nmode=" + model.mode + "\nunknown line\n";
    }
}

TEST_F(SoakSaves, KilledAtRandomTheFileIsAlwaysAWholeSavedContent) {
    const std::vector<Choice> choices = menu_choices();
    std::mt19937 random(20240611);
    auto chance = [&](int one_in) {
        return std::uniform_int_distribution<int>(1, one_in)(random) == 1;
    };
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };

    Content model;  // what the file holds, as the program would write it
    int kills_leaving_temp = 0;
    int kills_during_start = 0;
    for (int round = 0; round < KILLS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0 && chance(8)) {
            // The start-up save then changes the bytes, not the choices.
            write_text(config(), hand_edited(model, pick(0, 2)));
        }
        const std::optional<std::string> before = read_if_exists(config());

        // The contents each save of this round may leave, in order.
        std::vector<std::string> allowed;
        if (before) allowed.push_back(*before);
        std::vector<Content> states = {model};
        allowed.push_back(model.text());

        Child child(home_, err_path());
        ASSERT_TRUE(child.started());
        const bool during_start = chance(6);
        if (during_start) {
            ++kills_during_start;
            // The button gets its first image just before the choices are applied and saved.
            child.send("state");
            child.wait_for_line("sim: image", std::chrono::seconds(10));
            child.let_run(std::chrono::microseconds(pick(0, 3000)));
        } else {
            child.send("state");
            ASSERT_TRUE(child.wait_for_line("sim: time", std::chrono::seconds(10))) << err_text();
            // Start-up saved, and that save swept whatever the last kill left behind.
            ASSERT_EQ(read_if_exists(config()), model.text());
            ASSERT_EQ(entries(folder()), std::set<std::string>{"config"});
            const int count = pick(1, 24);
            for (int i = 0; i < count; ++i) {
                if (chance(5)) child.send(chance(2) ? "press fn" : "release fn");
                const Choice& c = choices[pick(0, static_cast<int>(choices.size()) - 1)];
                child.send(c.command);
                Content next = states.back();
                next.*c.field = c.value;
                states.push_back(next);
                allowed.push_back(next.text());
            }
            child.let_run(std::chrono::microseconds(pick(0, 20000)));
        }
        const int status = child.kill_and_reap();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the program ended by itself, status " << status << "\n"
            << err_text();

        const std::optional<std::string> after = read_if_exists(config());
        if (before) {
            ASSERT_TRUE(after.has_value()) << "the file vanished";
        }
        int temps = 0;
        ASSERT_TRUE(only_config_and_temps(temps));
        if (temps > 0) ++kills_leaving_temp;
        if (!after) continue;
        const auto found = std::find(allowed.begin(), allowed.end(), *after);
        ASSERT_TRUE(found != allowed.end()) << "a content no save wrote: [" << *after << "]";
        // The hand-edited file reads as the round's first state.
        const auto index =
            std::max<std::ptrdiff_t>(0, (found - allowed.begin()) - (before ? 1 : 0));
        model = states[static_cast<size_t>(index)];
    }

    // A last, orderly run: its saves sweep every temporary file and it quits normally.
    Child child(home_, err_path());
    ASSERT_TRUE(child.started());
    child.send("click Sound > Glass");
    model.sound = "Glass";
    child.close_input();
    ASSERT_TRUE(child.wait_for_end(std::chrono::seconds(10)));
    const int status = child.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err_text();
    EXPECT_EQ(read_if_exists(config()), model.text());
    EXPECT_EQ(entries(folder()), std::set<std::string>{"config"});

    RecordProperty("kills", KILLS);
    RecordProperty("kills_leaving_temp_file", kills_leaving_temp);
    RecordProperty("kills_during_start", kills_during_start);
}

// Which leftovers a successful save sweeps from the folder: only files of the writer's own
// naming whose writer is gone (or is this process, whose saves never overlap).
TEST(StaleTempFiles, SweptOnlyWhenOursAndTheirWriterIsGone) {
    char tmpl[] = "/tmp/vornik-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    const fs::path folder = home / "Library/Application Support/Vornik";
    fs::create_directories(folder);
    std::optional<std::string> saved_home;
    if (const char* h = getenv("HOME")) saved_home = h;
    setenv("HOME", home.c_str(), 1);

    // A pid that certainly has no process: a child that has run and been reaped.
    pid_t dead = 0;
    std::string program = "/bin/true";
    char* argv[] = {program.data(), nullptr};
    ASSERT_EQ(posix_spawn(&dead, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(dead, &status, 0);
    const std::string gone = std::to_string(dead);
    const std::string self = std::to_string(getpid());
    const std::string alive = std::to_string(getppid());

    const struct {
        std::string name;
        bool swept;
    } cases[] = {
        {".config.tmp." + gone + ".0", true},
        {".config.tmp." + gone + ".4294967295", true},
        {".config.tmp." + self + ".7", true},
        {".config.tmp." + alive + ".0", false},  // a running writer may be about to rename it
        {".config.tmp." + gone, false},
        {".config.tmp." + gone + ".", false},
        {".config.tmp." + gone + ".x", false},
        {".config.tmp." + gone + ".0.1", false},
        {".config.tmp.-" + gone + ".0", false},
        {".config.tmp.0.0", false},
        {".config.tmp.0" + gone + ".0", false},
        {"config.tmp." + gone + ".0", false},
        {".config.tmp." + gone + ".0~", false},
        {"notes", false},
    };
    for (const auto& c : cases) write_text(folder / c.name, "x");
    const std::string folder_named_like_one = ".config.tmp." + gone + ".5";
    fs::create_directory(folder / folder_named_like_one);

    save_settings(false, "fn", "Pop", 1.0f);

    std::set<std::string> expected = {"config", folder_named_like_one};
    for (const auto& c : cases) {
        if (!c.swept) expected.insert(c.name);
    }
    EXPECT_EQ(entries(folder), expected);
    EXPECT_EQ(read_if_exists(folder / "config"),
              "mode=muted_default\nhotkey=fn\nsound=Pop\nvolume=1\n");

    if (saved_home) {
        setenv("HOME", saved_home->c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
}  // namespace vornik::test
