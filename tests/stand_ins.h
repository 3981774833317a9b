// Stand-in system programs for tests that start children: recording scripts, alone on PATH.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handoff.h"

namespace vornik::test {

// Stand-ins for the system programs, alone on PATH, each recording its argument list
// (NUL-separated, program name first) into a file named after its process id.
class StandIns {
  public:
    explicit StandIns(const std::vector<const char*>& programs) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vornik-standins-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary directory";
        dir_ = pattern;
        for (const char* program : programs) {
            const std::filesystem::path file = dir_ / program;
            std::ofstream(file) << "#!/bin/sh\n"
                                << "printf '%s\\0' \"${0##*/}\" \"$@\" > '" << dir_.string()
                                << "/.'$$ && /bin/mv '" << dir_.string() << "/.'$$ '"
                                << dir_.string() << "/'$$\n";
            std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        }
        if (const char* path = getenv("PATH")) saved_path_ = path;
        setenv("PATH", dir_.c_str(), 1);
        reap_finished_children();
    }
    ~StandIns() {
        if (saved_path_)
            setenv("PATH", saved_path_->c_str(), 1);
        else
            unsetenv("PATH");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Waits (a bounded poll: the children run on their own) until `count` records exist,
    // collects those children and gives the records in the order the children started.
    std::vector<std::vector<std::string>> launches(size_t count) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pids().size() < count && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<std::vector<std::string>> records;
        for (pid_t pid : pids()) {
            std::ifstream in(dir_ / std::to_string(pid), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
            std::vector<std::string> args;
            size_t start = 0;
            for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
                args.push_back(bytes.substr(start, end - start));
            records.push_back(std::move(args));
            std::filesystem::remove(dir_ / std::to_string(pid));
            waitpid(pid, nullptr, 0);  // it may have been collected already
        }
        return records;
    }

  private:
    std::vector<pid_t> pids() const {
        std::vector<pid_t> found;
        for (const std::filesystem::directory_entry& entry :
             std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
                found.push_back(static_cast<pid_t>(std::stol(name)));
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    std::filesystem::path dir_;
    std::optional<std::string> saved_path_;
};

}  // namespace vornik::test
