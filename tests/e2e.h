// End-to-end fixture: runs the built vornik binary as a black box against the simulator, with a
// temporary HOME, a scenario on standard input and stand-in `osascript` / `open` programs first
// on PATH that record their arguments.
//
// Two ways to drive it: run() feeds a whole scenario and waits for the process to end; a
// Session feeds one command at a time, so that the configuration file and the diagnostics can
// be looked at between commands.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace vornik::test {

namespace fs = std::filesystem;

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Where the program keeps its configuration under a base folder (HOME, or the working
// directory when HOME is unset or empty).
inline fs::path config_under(const fs::path& base) {
    return base / "Library/Application Support/Vornik/config";
}

// The program's diagnostic lines, as a user sees them.
namespace says {
inline const std::string TAP_INSTALLED = "[tap] installed \xE2\x80\x94 hotkey is live";
inline const std::string TAP_REENABLED = "[tap] re-enabled after disable event";
inline const std::string NO_ACCESS =
    "\xE2\x9A\xA0\xEF\xB8\x8F  Accessibility not granted yet \xE2\x80\x94 opening the "
    "settings pane.";
inline const std::string RUNNING = "\xE2\x9C\x85 Vornik running in the menu bar.";
inline std::string mute_failed(int code) {
    return "[mute] failed (OSStatus " + std::to_string(code) +
           ") \xE2\x80\x94 is an input device present?";
}
}  // namespace says

// The configuration file as the program writes it.
inline std::string config_text(std::string_view mode, std::string_view hotkey,
                               std::string_view sound, std::string_view volume) {
    return "mode=" + std::string(mode) + "\nhotkey=" + std::string(hotkey) +
           "\nsound=" + std::string(sound) + "\nvolume=" + std::string(volume) + "\n";
}
inline const std::string DEFAULT_CONFIG = config_text("muted_default", "fn", "Pop", "1");

struct RunResult {
    int exit_status = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out, err;
    std::vector<std::string> out_lines() const { return lines_of(out); }
    std::vector<std::string> err_lines() const { return lines_of(err); }
    // Only the observations of one kind, e.g. "sim: play" lines.
    std::vector<std::string> out_starting(std::string_view prefix) const {
        std::vector<std::string> r;
        for (auto& l : out_lines())
            if (l.rfind(prefix, 0) == 0) r.push_back(l);
        return r;
    }
};

// How HOME is given to the program.
enum class Home { Set, TrailingSlash, Unset, Empty, NotUtf8 };

// A started vornik process with its three standard streams on pipes.
class Process {
  public:
    // Generous: only a hung program ever gets near it.
    static constexpr std::chrono::seconds DEADLINE{60};

    // With `terminal_input`, standard input is a terminal (without echo) instead of a pipe.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& cwd, bool terminal_input = false)
        : terminal_(terminal_input) {
        int in[2], out[2], err[2];
        if ((terminal_input ? open_terminal(in) : pipe(in)) != 0 || pipe(out) != 0 ||
            pipe(err) != 0) {
            ADD_FAILURE() << "cannot make pipes";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        // The program starts with SIGPIPE at its default, whatever the test process does with it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> argv_store = argv, env_store = env;
        std::vector<char*> args, envp;
        for (auto& a : argv_store) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        // Only our end: a full pipe must not stall the reading of the program's output.
        fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            pid_ = -1;
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (pid_ > 0) wait();
        for (int fd : {in_, out_, err_})
            if (fd >= 0) close(fd);
    }

    void write(std::string_view text) { pending_in_.append(text); }
    void close_input() { close_in_ = true; }
    // Stops reading standard error, as a reader that has gone away does: the program's next
    // line there meets a pipe without a reader.
    void close_error_reader() {
        if (err_ >= 0) close(std::exchange(err_, -1));
    }

    // Moves data until `done()` holds, both outputs reach their end, or the deadline passes.
    // Returns false on the deadline.
    template <class Done>
    bool pump(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        for (;;) {
            flush_input();
            if (done()) return true;
            if (out_ < 0 && err_ < 0) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fds[3];
            nfds_t n = 0;
            for (int fd : {out_, err_})
                if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
            if (in_ >= 0 && !pending_in_.empty()) fds[n++] = {in_, POLLOUT, 0};
            if (poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 &&
                errno != EINTR)
                return false;
            drain(out_, out_text_);
            drain(err_, err_text_);
        }
    }

    // Waits (bounded) for the process to end and gives its status; kills it past the deadline.
    // Standard input is closed first, unless `keep_input`: then the program must end by itself.
    RunResult wait(bool keep_input = false) {
        if (!keep_input) close_input();
        RunResult result;
        if (!pump([] { return false; })) ADD_FAILURE() << "vornik did not finish in time";
        if (pid_ <= 0) return result;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "vornik did not exit in time; killed";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        return result;
    }

    // Takes in whatever output has arrived, without waiting.
    void collect() {
        flush_input();
        drain(out_, out_text_);
        drain(err_, err_text_);
    }

    std::string& out_text() { return out_text_; }
    std::string& err_text() { return err_text_; }
    bool out_ended() const { return out_ < 0; }
    pid_t pid() const { return pid_; }

  private:
    void flush_input() {
        while (in_ >= 0 && !pending_in_.empty()) {
            const ssize_t n = write_quietly(in_, pending_in_);
            if (n > 0) {
                pending_in_.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            // The program no longer reads: drop what is left.
            pending_in_.clear();
            close(std::exchange(in_, -1));
            return;
        }
        if (in_ >= 0 && close_in_ && pending_in_.empty()) {
            if (!terminal_) {
                close(std::exchange(in_, -1));
            } else if (!eof_sent_) {
                // End of input on a terminal: the EOF character at the start of a line.
                eof_sent_ = write_quietly(in_, "\x04") == 1;
            }
        }
    }
    // A write to a program that has already ended gives EPIPE instead of killing the tests:
    // SIGPIPE is held back on this thread for the write and a pending one is taken away.
    static ssize_t write_quietly(int fd, std::string_view data) {
        sigset_t pipe_signal, old;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EPIPE) {
            const timespec now{};
            sigtimedwait(&pipe_signal, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return n;
    }
    // A terminal as a pair like pipe(): [0] the program's end, [1] ours.
    static int open_terminal(int fds[2]) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) return -1;
        termios mode{};
        tcgetattr(slave, &mode);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(slave, TCSANOW, &mode);
        fds[0] = slave;
        fds[1] = master;
        return 0;
    }
    static void drain(int& fd, std::string& into) {
        if (fd < 0) return;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            close(std::exchange(fd, -1));
            return;
        }
    }

    bool terminal_ = false;
    bool eof_sent_ = false;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string pending_in_;
    bool close_in_ = false;
    std::string out_text_, err_text_;
};

// vornik fed one command at a time. After each step every observation and diagnostic that the
// step caused has arrived: a marker line follows the step's commands, and the simulator reads
// (and reports as a bad command) that line only once the loop has finished the step.
class Session {
  public:
    explicit Session(std::unique_ptr<Process> process) : process_(std::move(process)) {}

    // Sends `commands` (one or more lines, without the final line feed) and returns the
    // standard output lines they produced. The first step starts the program: its world
    // commands are read before start-up, and it must contain at least one event command (for
    // example `wait 0`) for start-up to run.
    std::vector<std::string> step(std::string_view commands) {
        const std::string marker = "sync " + std::to_string(++steps_);
        const std::string marker_line = "sim: bad command: " + marker;
        process_->write(std::string(commands) + "\n" + marker + "\n");
        std::vector<std::string> lines;
        bool seen = false;
        const bool in_time = process_->pump([&] {
            auto& text = process_->out_text();
            for (size_t end; !seen && (end = text.find('\n')) != std::string::npos;) {
                std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                if (line == marker_line)
                    seen = true;
                else
                    lines.push_back(std::move(line));
            }
            return seen;
        });
        if (!in_time) ADD_FAILURE() << "no answer to: " << commands;
        return lines;
    }

    // The standard error lines written since the last call.
    std::vector<std::string> take_err() {
        process_->collect();
        std::string& text = process_->err_text();
        const size_t end = text.rfind('\n');
        if (end == std::string::npos) return {};
        std::vector<std::string> lines = lines_of(text.substr(0, end + 1));
        text.erase(0, end + 1);
        return lines;
    }

    // Sends a real signal to the program.
    void signal(int signal_number) { ::kill(process_->pid(), signal_number); }

    // Ends the input (unless `keep_input`: the program must then end by itself), waits for the
    // program to end, and gives its status with whatever it wrote after the last step.
    RunResult finish(bool keep_input = false) {
        RunResult result = process_->wait(keep_input);
        result.out = std::move(process_->out_text());
        result.err = std::move(process_->err_text());
        return result;
    }

  private:
    std::unique_ptr<Process> process_;
    int steps_ = 0;
};

class E2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vornik-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        home_ = root_ / "home";
        bin_ = root_ / "bin";
        calls_ = root_ / "calls";
        fs::create_directories(home_);
        fs::create_directories(bin_);
        fs::create_directories(calls_);
        install_stand_in("osascript");
        install_stand_in("open");
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    // A stand-in that records "$0" and its arguments, NUL-separated, into calls/, atomically.
    void install_stand_in(const std::string& name, const std::string& extra = "") {
        const fs::path script = bin_ / name;
        write_file(script,
                   "#!/bin/sh\n"
                   "f=\"" +
                       calls_.string() + "/" + name +
                       ".$$\"\n"
                       "printf '%s\\0' \"" +
                       name + "\" \"$@\" > \"$f.tmp\" && /bin/mv \"$f.tmp\" \"$f\"\n" + extra);
        fs::permissions(script, fs::perms::owner_all);
    }
    void remove_stand_in(const std::string& name) { fs::remove(bin_ / name); }

    fs::path config_path() const { return config_under(home_); }
    std::string config() const { return read_file(config_path()); }
    void write_config(const std::string& text) const { write_file(config_path(), text); }

    // Starts vornik with HOME given as `home`, in `cwd` (default: the fixture's root folder,
    // which is not HOME), with `args` after the program name.
    std::unique_ptr<Process> start(Home home = Home::Set, const fs::path& cwd = {},
                                   const std::vector<std::string>& args = {},
                                   bool terminal_input = false) const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view v(*e);
            if (v.rfind("HOME=", 0) == 0 || v.rfind("PATH=", 0) == 0) continue;
            env.emplace_back(v);
        }
        env.push_back("PATH=" + bin_.string() + ":/usr/bin:/bin");
        if (home == Home::Set) env.push_back("HOME=" + home_.string());
        if (home == Home::TrailingSlash) env.push_back("HOME=" + home_.string() + "/");
        if (home == Home::Empty) env.push_back("HOME=");
        if (home == Home::NotUtf8) env.push_back("HOME=" + home_.string() + "/\xFF");
        std::vector<std::string> argv = {VORNIK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, env, cwd.empty() ? root_ : cwd, terminal_input);
    }

    // Runs vornik with `script` on standard input until it exits.
    RunResult run(const std::string& script, Home home = Home::Set, const fs::path& cwd = {},
                  const std::vector<std::string>& args = {}) const {
        auto process = start(home, cwd, args);
        process->write(script);
        RunResult result = process->wait();
        result.out = std::move(process->out_text());
        result.err = std::move(process->err_text());
        return result;
    }

    // A program driven one step at a time; see Session.
    Session session(Home home = Home::Set, const fs::path& cwd = {}) const {
        return Session(start(home, cwd));
    }

    // The argument lists the stand-ins recorded, waiting (bounded) until `count` have arrived.
    std::vector<std::vector<std::string>> handoffs(size_t count) const {
        for (int i = 0; i < 1000 && recorded() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Ordered by process id, which follows the order of starting (barring wrap-around).
        std::vector<std::pair<long, std::vector<std::string>>> found;
        for (auto& entry : fs::directory_iterator(calls_)) {
            if (entry.path().extension() == ".tmp") continue;
            std::vector<std::string> args;
            const std::string raw = read_file(entry.path());
            size_t start = 0;
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] != '\0') continue;
                args.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
            found.emplace_back(std::atol(entry.path().extension().c_str() + 1), args);
        }
        std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
        std::vector<std::vector<std::string>> result;
        for (auto& f : found) result.push_back(f.second);
        return result;
    }
    size_t recorded() const {
        size_t n = 0;
        for (auto& entry : fs::directory_iterator(calls_))
            if (entry.path().extension() != ".tmp") ++n;
        return n;
    }

    fs::path root_, home_, bin_, calls_;
};

}  // namespace vornik::test
