// The whole desktop path of a hotkey press: from an XTEST press and release of Right Control on
// a private X server to the sound server announcing that the microphone's mute changed, against
// a real vornik process. The benchmark starts everything itself once (Xvfb, a PulseAudio daemon,
// a session bus with a tray watcher, vornik set to Right Control, live at start, no sound) and
// watches the source through a libpulse subscription of its own.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pulse_fixture.h"
#include "x_server.h"

extern char** environ;

namespace vornik::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned X_RIGHT_CONTROL = 105;  // Debian's evdev keymap, as Xvfb loads it
constexpr std::string_view TAP_INSTALLED = "[tap] installed \xE2\x80\x94 hotkey is live";
constexpr std::string_view CONFIG =
    "mode=live_default\nhotkey=right_control\nsound=None\nvolume=1\n";
// Only a hung process or server ever gets near these.
constexpr milliseconds START_LIMIT{20000};
constexpr milliseconds EVENT_LIMIT{1000};

// A child process: standard input from /dev/null, standard output readable line by line from a
// pipe (or into `log` with it), standard error into `log`.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log, bool output_to_log = false) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        if (output_to_log)
            posix_spawn_file_actions_adddup2(&actions, 2, 1);
        else
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            return false;
        }
        out_ = out[0];
        return true;
    }

    // The next line of standard output, waiting at most `limit`.
    std::optional<std::string> next_line(milliseconds limit = START_LIMIT) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[512];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // SIGTERM, then SIGKILL if it lingers; its wait status, or -1.
    int stop() {
        if (out_ >= 0) close(out_);
        out_ = -1;
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = test::wait_until(pid_, Clock::now() + START_LIMIT);
        if (status == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return status;
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A libpulse client with its own loop, subscribed to the changes of one source.
class SourceWatch {
  public:
    SourceWatch() : loop_(pa_mainloop_new()) {}
    ~SourceWatch() {
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_mainloop_free(loop_);
    }
    SourceWatch(const SourceWatch&) = delete;
    SourceWatch& operator=(const SourceWatch&) = delete;

    // Connects and subscribes to source events; an explanation on failure.
    std::optional<std::string> start(const std::string& server, const std::string& source) {
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "vornik-bench");
        if (context_ == nullptr ||
            pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return "cannot connect to the sound server";
        if (!run_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                       START_LIMIT))
            return "the sound server did not accept the connection";
        Info info;
        run(pa_context_get_source_info_by_name(context_, source.c_str(), on_info, &info),
            info.done);
        if (!info.found) return "no source " + source;
        index_ = info.index;
        pa_context_set_subscribe_callback(context_, on_event, this);
        bool subscribed = false;
        run(pa_context_subscribe(
                context_, PA_SUBSCRIPTION_MASK_SOURCE,
                [](pa_context*, int success, void* done) { *static_cast<bool*>(done) = success; },
                &subscribed),
            subscribed);
        if (!subscribed) return "the subscription failed";
        return std::nullopt;
    }

    // The source's mute as the server has it; nullopt when it could not be read.
    std::optional<bool> muted() {
        Info info;
        run(pa_context_get_source_info_by_index(context_, index_, on_info, &info), info.done);
        if (!info.found) return std::nullopt;
        return info.muted;
    }

    // Waits at most `limit` for a change event of the source after the `seen`th; the time it
    // arrived.
    std::optional<Clock::time_point> next_change(uint64_t seen, milliseconds limit) {
        if (!run_until([&] { return changes_ > seen; }, limit)) return std::nullopt;
        return last_change_;
    }
    uint64_t changes() const { return changes_; }

  private:
    struct Info {
        bool done = false;
        bool found = false;
        uint32_t index = PA_INVALID_INDEX;
        bool muted = false;
    };
    static void on_info(pa_context*, const pa_source_info* i, int eol, void* data) {
        auto* info = static_cast<Info*>(data);
        if (eol != 0) {
            info->done = true;
            return;
        }
        info->found = true;
        info->index = i->index;
        info->muted = i->mute != 0;
    }
    static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                         void* data) {
        const auto now = Clock::now();
        auto* self = static_cast<SourceWatch*>(data);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE ||
            (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE ||
            index != self->index_)
            return;
        self->last_change_ = now;
        ++self->changes_;
    }

    // Runs the loop until `done()` or until `limit` has passed; returns done().
    bool run_until(const std::function<bool()>& done, milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 ||
                pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
                return false;
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
        }
        return true;
    }
    void run(pa_operation* op, const bool& done) {
        if (op == nullptr) return;
        run_until([&] { return done; }, START_LIMIT);
        pa_operation_unref(op);
    }

    pa_mainloop* loop_;
    pa_context* context_ = nullptr;
    uint32_t index_ = PA_INVALID_INDEX;
    uint64_t changes_ = 0;
    Clock::time_point last_change_;
};

// Everything the benchmark runs against, started once for all its runs and ended at exit, the
// program first so that it leaves the source live while the server still runs.
struct Desktop {
    fs::path root;
    test::PulseDaemon pulse;
    test::XServer x;
    Child bus, watcher, program;
    SourceWatch watch;
    Display* display = nullptr;

    ~Desktop() {
        if (display != nullptr) XCloseDisplay(display);
        program.stop();
        watcher.stop();
        bus.stop();
        x.stop();
        pulse.stop();
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }

    // An explanation of what could not be started, or nullopt.
    std::optional<std::string> start() {
        char tmpl[] = "/tmp/vornik-latency-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return "no temporary folder";
        root = tmpl;
        if (auto failure = pulse.start()) return *failure;
        if (std::string failure = x.start(); !failure.empty()) return failure;

        // A bus with a tray watcher, as on a desktop: the tray registers and the icon changes go
        // out as signals. Without them the program runs on and says it found no tray.
        std::string bus_address = "unix:path=" + (root / "no-bus").string();
        if (bus.start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                       "--address=unix:path=" + (root / "bus").string(), "--print-address=1"},
                      inherited(), (root / "dbus.log").string())) {
            if (auto address = bus.next_line()) {
                bus_address = *address;
                std::vector<std::string> env = inherited();
                env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
                if (watcher.start(
                        {"/usr/bin/python3", "-u",
                         std::string(VORNIK_SOURCE_DIR) + "/tests/helpers/fake_watcher.py"},
                        env, (root / "watcher.log").string()))
                    watcher.next_line();  // "ready", or nothing when it cannot run
            }
        }

        const fs::path home = root / "home";
        fs::create_directories(home / ".config" / "vornik");
        std::ofstream(home / ".config" / "vornik" / "config") << CONFIG;
        std::vector<std::string> env = inherited();
        env.push_back("HOME=" + home.string());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
        env.push_back("PULSE_SERVER=" + pulse.server());
        env.push_back("PULSE_COOKIE=" + pulse.dir() + "/cookie");
        env.push_back("XDG_RUNTIME_DIR=" + pulse.dir());
        env.push_back("DISPLAY=" + x.display());
        const fs::path log = root / "vornik.log";
        if (!program.start({VORNIK_DESKTOP_BINARY}, env, log.string(), true))
            return "vornik could not be started";
        const auto deadline = Clock::now() + START_LIMIT;
        while (read_text(log).find(TAP_INSTALLED) == std::string::npos) {
            if (Clock::now() > deadline || waitpid(program.pid(), nullptr, WNOHANG) != 0)
                return "vornik never installed its tap: " + read_text(log);
            std::this_thread::sleep_for(milliseconds(2));  // a poll, not a wait
        }

        if (auto failure = watch.start(pulse.server(), "mic")) return *failure;
        display = XOpenDisplay(x.display().c_str());
        int event = 0, error = 0, major = 0, minor = 0;
        if (display == nullptr || !XTestQueryExtension(display, &event, &error, &major, &minor))
            return "no XTEST on " + x.display();
        return std::nullopt;
    }

    // This process's environment without what the benchmark gives its children itself.
    static std::vector<std::string> inherited() {
        static const char* const OWN[] = {"HOME=",
                                          "DISPLAY=",
                                          "WAYLAND_DISPLAY=",
                                          "XDG_SESSION_TYPE=",
                                          "DBUS_SESSION_BUS_ADDRESS=",
                                          "PULSE_",
                                          "XDG_CONFIG_HOME=",
                                          "XDG_RUNTIME_DIR="};
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            bool own = false;
            for (const char* prefix : OWN) own = own || v.rfind(prefix, 0) == 0;
            if (!own) env.emplace_back(v);
        }
        return env;
    }
};

// The desktop, started on first use; null with `failure` set when it could not be.
Desktop* desktop(std::string& failure) {
    static std::string why;
    static const std::unique_ptr<Desktop> started = [] {
        auto d = std::make_unique<Desktop>();
        if (auto failed = d->start()) {
            why = *failed;
            d.reset();
        }
        return d;
    }();
    failure = why;
    return started.get();
}

void BM_DesktopHotkeyToMute(benchmark::State& state) {
    std::string failure;
    Desktop* d = desktop(failure);
    if (d == nullptr) {
        state.SkipWithError(failure.c_str());
        return;
    }
    std::optional<bool> muted = d->watch.muted();
    if (!muted) {
        state.SkipWithError("the source's mute could not be read");
        return;
    }
    std::vector<double> latencies;
    latencies.reserve(4096);
    for (auto _ : state) {
        const uint64_t seen = d->watch.changes();
        const auto pressed = Clock::now();
        XTestFakeKeyEvent(d->display, X_RIGHT_CONTROL, True, CurrentTime);
        XTestFakeKeyEvent(d->display, X_RIGHT_CONTROL, False, CurrentTime);
        XFlush(d->display);
        // The server may announce other changes of the source; the one that counts is the one
        // after which the mute reads the other way.
        std::optional<Clock::time_point> changed;
        for (uint64_t count = seen;; count = d->watch.changes()) {
            changed = d->watch.next_change(count, EVENT_LIMIT);
            if (!changed) break;
            const std::optional<bool> now = d->watch.muted();
            if (now && *now != *muted) {
                muted = now;
                break;
            }
        }
        if (!changed) {
            state.SkipWithError("the source's mute did not change within a second");
            break;
        }
        const double seconds = std::chrono::duration<double>(*changed - pressed).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1e6);
    }
    if (latencies.empty()) return;
    const auto middle = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2);
    std::nth_element(latencies.begin(), middle, latencies.end());
    state.counters["median_us"] = *middle;
}
BENCHMARK(BM_DesktopHotkeyToMute)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornik::bench
