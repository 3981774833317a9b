// A private PulseAudio daemon for tests and benchmarks: its own runtime folder, socket, cookie
// and state, no modules but the ones named (a null sink "speakers" and a 440 Hz sine source
// "mic" as the microphone), safe to run as root and beside other tests. Plus the client tools
// against it: pactl, and parec measured by sox.
//
// Has no GoogleTest in it, so the benchmarks use it too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vornik::test {

class PulseDaemon {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t RECORD_RATE = 44100;

    PulseDaemon() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vornik-pulse-XXXXXX");
        if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    }
    ~PulseDaemon() {
        stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // The address to hand to libpulse.
    std::string server() const { return "unix:" + dir_ + "/pulse/native"; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    // Starts the daemon (again, on the same socket, after stop()) and waits until it answers.
    // Also points this process's libpulse clients at the private cookie, which they would
    // otherwise create in $HOME. Returns an explanation on failure, nullopt when ready.
    std::optional<std::string> start() {
        if (dir_.empty()) return "no temporary folder";
        if (pid_ > 0) return "already running";
        setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
        const std::vector<std::string> argv{
            "pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--disallow-exit",
            "--use-pid-file=no",
            "--log-target=file:" + dir_ + "/pa.log",
            "--load=module-native-protocol-unix auth-cookie=" + dir_ + "/cookie",
            "--load=module-null-sink sink_name=speakers",
            "--load=module-sine-source source_name=mic frequency=440"};
        pid_ = spawn(argv, "/dev/null");
        if (pid_ <= 0) return "pulseaudio could not be started";
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "pulseaudio exited: " + read_text(dir_ + "/pa.log");
            }
            if (std::filesystem::exists(dir_ + "/pulse/native") && run({"pactl", "info"}) == 0) {
                // Sources come up in load order; the default is the microphone from the start.
                if (run({"pactl", "set-default-source", "mic"}) == 0) return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a poll, not a wait
        }
        stop();
        return "pulseaudio did not answer in time";
    }

    // Ends the daemon and reaps it; it is gone when this returns.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);  // in case a test paused it
        kill(pid_, SIGTERM);
        if (!reap(pid_, std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            reap(pid_, std::chrono::seconds(10));
        }
        pid_ = -1;
    }
    // Freezes and thaws the daemon: a server that holds its socket open but never answers.
    void pause() const { kill(pid_, SIGSTOP); }
    void resume() const { kill(pid_, SIGCONT); }

    // Runs a program against this server; its exit status, or -1. Its standard output goes to
    // `out` when given.
    int run(const std::vector<std::string>& argv, std::string* out = nullptr) const {
        const std::string file = dir_ + "/out." + std::to_string(++runs_);
        const pid_t child = spawn(argv, file);
        if (child <= 0) return -1;
        const bool done = reap(child, std::chrono::seconds(20));
        if (!done) {
            kill(child, SIGKILL);
            reap(child, std::chrono::seconds(5));
        }
        if (out != nullptr) *out = read_text(file);
        std::filesystem::remove(file);
        return done ? last_status_ : -1;
    }
    std::string pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        run(argv, &out);
        return out;
    }
    // The index of the source or sink input named in the first column of `pactl list short`.
    std::optional<uint32_t> index_of(const std::string& kind, const std::string& name) const {
        std::istringstream lines(pactl({"list", "short", kind}));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string index, item;
            fields >> index >> item;
            if (item == name) return static_cast<uint32_t>(std::stoul(index));
        }
        return std::nullopt;
    }
    std::vector<uint32_t> indexes(const std::string& kind) const {
        std::vector<uint32_t> found;
        std::istringstream lines(pactl({"list", "short", kind}));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) found.push_back(static_cast<uint32_t>(std::stoul(line)));
        return found;
    }

    // Records `milliseconds` of `source` as 16-bit mono, running `during` once the recording
    // has begun. Returns the samples, empty when the recording failed.
    std::vector<int16_t> record(const std::string& source, int milliseconds,
                                const std::function<void()>& during = {}) const {
        const std::string file = dir_ + "/rec." + std::to_string(++runs_) + ".raw";
        const std::size_t bytes = static_cast<std::size_t>(milliseconds) * RECORD_RATE / 1000 * 2;
        const std::vector<uint32_t> before = indexes("source-outputs");
        // A small latency: at the default, a monitor delivers 2 s blocks and loses the tail.
        const pid_t child =
            spawn({"sh", "-c",
                   "parec --latency-msec=10 -d '" + source +
                       "' --format=s16le --rate=" + std::to_string(RECORD_RATE) +
                       " --channels=1 | head -c " + std::to_string(bytes) + " > '" + file + "'"},
                  "/dev/null");
        if (child <= 0) return {};
        // A source that is not a monitor may deliver faster than real time, and be done before
        // its recording is seen; only a recording of a monitor needs `during`.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        bool begun = false, done = false;
        while (!begun && !done && Clock::now() < deadline) {
            for (uint32_t index : indexes("source-outputs"))
                if (std::find(before.begin(), before.end(), index) == before.end()) begun = true;
            done = reap(child, std::chrono::seconds(0));
        }
        if (begun && during) during();
        if (!done)
            done = reap(child, std::chrono::milliseconds(milliseconds) + std::chrono::seconds(20));
        if (!done) {
            kill(child, SIGKILL);
            reap(child, std::chrono::seconds(5));
        }
        std::vector<int16_t> samples;
        std::ifstream in(file, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), {});
        if ((begun || !during) && done && raw.size() == bytes) {
            samples.resize(raw.size() / 2);
            std::memcpy(samples.data(), raw.data(), samples.size() * 2);
        }
        std::filesystem::remove(file);
        return samples;
    }

    // The maximum amplitude of 16-bit mono samples (0..1) as sox's `stat` measures it; -1 when
    // sox gives none.
    double peak(const std::vector<int16_t>& samples) const {
        const std::string file = dir_ + "/peak." + std::to_string(++runs_) + ".raw";
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(samples.data()),
                      static_cast<std::streamsize>(samples.size() * 2));
        }
        std::string text;
        run({"sh", "-c",
             "sox -t raw -r " + std::to_string(RECORD_RATE) + " -e signed -b 16 -c 1 '" + file +
                 "' -n stat 2>&1"},
            &text);
        std::filesystem::remove(file);
        const auto at = text.find("Maximum amplitude:");
        if (at == std::string::npos) return -1;
        return std::strtod(text.c_str() + at + std::strlen("Maximum amplitude:"), nullptr);
    }

  private:
    // The environment of every program started here: this server, and the private folders
    // for everything a client or the daemon would otherwise keep in $HOME.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            if (key != "XDG_RUNTIME_DIR" && key != "PULSE_STATE_PATH" && key != "PULSE_COOKIE" &&
                key != "PULSE_SERVER" && key != "HOME" && key != "PULSE_RUNTIME_PATH")
                env.push_back(entry);
        }
        env.push_back("XDG_RUNTIME_DIR=" + dir_);
        env.push_back("PULSE_STATE_PATH=" + dir_ + "/state");
        env.push_back("PULSE_COOKIE=" + dir_ + "/cookie");
        env.push_back("PULSE_SERVER=" + server());
        env.push_back("HOME=" + dir_);
        return env;
    }

    // Starts argv[0] from PATH with no input and its output in `out` (errors dropped): a
    // daemon must not hold the caller's streams open.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& out) const {
        std::vector<std::string> env = environment();
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        if (posix_spawnp(&child, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            child = -1;
        posix_spawn_file_actions_destroy(&actions);
        return child;
    }

    // Waits for a child to end, up to `limit`; its exit status goes to last_status_.
    bool reap(pid_t child, Clock::duration limit) const {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(child, &status, WNOHANG);
            if (r == child) {
                last_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (r < 0 || Clock::now() >= deadline) return r < 0;
            std::this_thread::sleep_for(std::chrono::microseconds(500));  // a poll, not a wait
        }
    }

    static std::string read_text(const std::string& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::string dir_;
    pid_t pid_ = -1;
    mutable int runs_ = 0;
    mutable int last_status_ = -1;
};

}  // namespace vornik::test
