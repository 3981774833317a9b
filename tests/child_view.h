// What a started child saw of itself: its descriptors and signal masks, as a probe in a
// stand-in program recorded them ("fd N TARGET" lines, then /proc's SigIgn: and SigBlk:).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vornik::test {

struct ChildView {
    std::string program;
    std::map<int, std::string> fds;  // descriptor -> what it refers to
    unsigned long long ignored = ~0ull;
    unsigned long long blocked = ~0ull;
};

inline ChildView read_child_view(const std::filesystem::path& file) {
    ChildView view;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "fd") {
            int fd = -1;
            std::string target;
            words >> fd;
            std::getline(words >> std::ws, target);
            view.fds[fd] = target;
        } else if (kind == "SigIgn:") {
            words >> std::hex >> view.ignored;
        } else if (kind == "SigBlk:") {
            words >> std::hex >> view.blocked;
        }
    }
    return view;
}

}  // namespace vornik::test
