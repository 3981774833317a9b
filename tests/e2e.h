// End-to-end fixture: runs the built vornik binary as a black box against the simulator, with a
// temporary HOME, a scenario on standard input and stand-in `osascript` / `open` programs first
// on PATH that record their arguments.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
enum class Home { Set, TrailingSlash, Unset, Empty };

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
        write_file(script, "#!/bin/sh\n"
                           "f=\"" + calls_.string() + "/" + name + ".$$\"\n"
                           "printf '%s\\0' \"" + name + "\" \"$@\" > \"$f.tmp\" && /bin/mv \"$f.tmp\" \"$f\"\n" +
                           extra);
        fs::permissions(script, fs::perms::owner_all);
    }
    void remove_stand_in(const std::string& name) { fs::remove(bin_ / name); }

    fs::path config_path() const { return home_ / "Library/Application Support/Vornik/config"; }
    std::string config() const { return read_file(config_path()); }
    void write_config(const std::string& text) const { write_file(config_path(), text); }

    // Runs vornik with `script` on standard input until it exits.
    RunResult run(const std::string& script, Home home = Home::Set,
                  const fs::path& cwd = {}) const {
        const fs::path in_path = root_ / "stdin";
        const fs::path out_path = root_ / "stdout";
        const fs::path err_path = root_ / "stderr";
        write_file(in_path, script);

        std::vector<std::string> env_store;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view v(*e);
            if (v.rfind("HOME=", 0) == 0 || v.rfind("PATH=", 0) == 0) continue;
            env_store.emplace_back(v);
        }
        env_store.push_back("PATH=" + bin_.string() + ":/usr/bin:/bin");
        if (home == Home::Set) env_store.push_back("HOME=" + home_.string());
        if (home == Home::TrailingSlash) env_store.push_back("HOME=" + home_.string() + "/");
        if (home == Home::Empty) env_store.push_back("HOME=");
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const fs::path dir = cwd.empty() ? root_ : cwd;
        // Changing directory in the child only: posix_spawn has no portable chdir action in
        // this libc version, so go through /bin/sh.
        const std::string command = "cd \"" + dir.string() + "\" && exec \"" + VORNIK_BINARY + "\"";
        std::string sh = "/bin/sh", dash_c = "-c";
        char* argv[] = {sh.data(), dash_c.data(), const_cast<char*>(command.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        RunResult result;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start vornik";
            return result;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        result.out = read_file(out_path);
        result.err = read_file(err_path);
        return result;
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
        std::sort(found.begin(), found.end(),
                  [](auto& a, auto& b) { return a.first < b.first; });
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
