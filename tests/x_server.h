// A private X server: Xvfb on a display number it picks itself, so that tests run in parallel
// with each other and with a desktop session. Also runs the small X programs the tests drive it
// with (the XTEST key helper, xkbcomp), each with a deadline.
//
// Has no GoogleTest in it, so the benchmarks use it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vornik::test {

// Generous: only a hung server or program ever gets near them.
inline constexpr std::chrono::seconds X_START_DEADLINE{20};
inline constexpr std::chrono::seconds X_PROGRAM_DEADLINE{20};

// Waits for `pid` to end until `deadline`; its wait status, or -1 when it is still running.
inline int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        const timespec pause{0, 1'000'000};  // a poll interval, not a wait for anything
        nanosleep(&pause, nullptr);
    }
}

// Starts `argv` with its standard streams on /dev/null, leaving `keep_fd` open in the child.
inline pid_t spawn_quiet(const std::vector<std::string>& argv, int keep_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    execvp(args[0], args.data());
    _exit(127);
}

// Runs a program to its end; its exit status, or -1 when it crashed or overran the deadline
// (it is killed then).
inline int run_program(const std::vector<std::string>& argv) {
    const pid_t pid = spawn_quiet(argv);
    if (pid < 0) return -1;
    const int status = wait_until(pid, std::chrono::steady_clock::now() + X_PROGRAM_DEADLINE);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A display number no server has now, far above the lowest free ones that servers started with
// -displayfd pick for themselves: a test can stop a server there and know that no other test's
// server takes the number meanwhile.
inline std::string reserved_display() {
    for (int n = 700 + getpid() % 200; n < 1000; ++n)
        if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
            !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
            return ":" + std::to_string(n);
    return {};
}

class XServer {
  public:
    XServer() = default;
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer() { stop(); }

    // Starts Xvfb and waits until it accepts connections (it writes its display number then).
    // Empty on success, else what went wrong. `display` (":N") asks for that display again, as
    // after stop(); by default the server picks a free one.
    std::string start(const std::string& display = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return "cannot make a pipe";
        // -noreset: by default the server resets whenever its last client leaves, which takes
        // tens of milliseconds, refuses connections meanwhile and drops a loaded keymap.
        std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                         "-screen",   "0",          "320x240x24",
                                         "-nolisten", "tcp",        "-noreset"};
        if (!display.empty()) argv.insert(argv.begin() + 1, display);
        pid_ = spawn_quiet(argv, fds[1]);
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return "cannot fork";
        }
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + X_START_DEADLINE;
        while (number.empty() || number.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c = 0;
            if (read(fds[0], &c, 1) != 1) break;
            number.push_back(c);
        }
        close(fds[0]);
        if (number.size() < 2 || number.back() != '\n') {
            stop();
            return "Xvfb did not report a display (is it installed?)";
        }
        number.pop_back();
        display_ = ":" + number;
        return {};
    }

    // Ends the server (SIGTERM, then SIGKILL if it lingers) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (wait_until(pid_, std::chrono::steady_clock::now() + X_START_DEADLINE) == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // ":N"
    const std::string& display() const { return display_; }
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace vornik::test
