// The Linux way of closing a child's other descriptors for a C library that has no close-from
// file action: one close per descriptor listed in /proc/self/fd. This glibc has the action, so
// the fallback is called directly here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

extern char** environ;

namespace vornik {
namespace {

namespace fs = std::filesystem;

TEST(SpawnFallback, ClosesEveryDescriptorAboveTheStandardOnes) {
    std::string pattern = (fs::temp_directory_path() / "vornik-spawn-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path listing = dir / "fds";

    // Inherited without close-on-exec, low and high; one with it, which the exec closes anyway.
    const int low = open("/dev/zero", O_RDONLY);
    ASSERT_GE(low, 0);
    ASSERT_EQ(dup2(low, 300), 300);
    const int marked = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(marked, 0);

    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    EXPECT_EQ(platform::spawn_close_listed_descriptors(&actions), 0);
    // The shell's own descriptors, listed by a child that opens its file itself.
    std::string command =
        "/usr/bin/find /proc/$$/fd -mindepth 1 -fprintf '" + listing.string() + "' '%f\\n'";
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                               command.data(), nullptr};
    pid_t pid = -1;
    const int started = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {low, 300, marked}) close(fd);
    ASSERT_EQ(started, 0);

    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<int> fds;
    std::ifstream in(listing);
    for (int fd; in >> fd;) fds.insert(fd);
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace vornik
