// Diagnostics: single lines on standard error, and the start-up stops.
#pragma once

#include <string_view>

namespace vornik {

// Writes `line` and a line feed to standard error in one write.
void diag(std::string_view line) noexcept;

// Writes `message` as a diagnostic line and ends the process with a failure status.
[[noreturn]] void stop(std::string_view message) noexcept;

}  // namespace vornik
