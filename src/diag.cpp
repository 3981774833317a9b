/*
 * Puts diagnostic lines on standard error through raw write calls, and can end the process after
 * one.
 */
#include "diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vornik {

void diag(std::string_view line) noexcept {
    // One write per line keeps lines whole when a child process shares standard error.
    char small[256];
    std::string large;
    const char* data = small;
    // Counts the line feed: 255 characters still fit the stack buffer, 256 go to the heap.
    const size_t size = line.size() + 1;
    if (size <= sizeof small) {
        line.copy(small, line.size());
        small[line.size()] = '\n';
    } else {
        large.assign(line);
        large.push_back('\n');
        data = large.data();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDERR_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // Other errors drop the rest silently.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void stop(std::string_view message) noexcept {
    diag(message);
    // Skips static destructors and atexit handlers.
    std::_Exit(EXIT_FAILURE);
}

}  // namespace vornik
