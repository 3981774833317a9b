// Muting and unmuting the system's default input device.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace vornik {

// Why a mute change failed: the platform's status from writing the mute switch, -1 when there
// is no default input device (or it cannot be read), -3 when no volume channel took the value.
struct MuteError {
    int32_t code;
};

// Channel 1's input volume as read before the last mute through the volume fallback: the bits
// of a float in the low 32 bits; 0 when nothing was saved.
extern std::atomic<uint64_t> SAVED_VOL_BITS;

// Mutes (true) or unmutes (false) the current default input device: through its mute switch
// when it has one, else by setting the input volume of channels 1 and 2. Returns the error, if
// any. At most eight platform calls; allocates nothing.
[[nodiscard]] std::optional<MuteError> set_default_input_muted(bool muted) noexcept;

}  // namespace vornik
