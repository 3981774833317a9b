// The four persisted choices and the key=value file under Application Support that holds them.
// Nothing here prints, throws or reports: a bad file reads as the defaults, a failed write is
// dropped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornik {

// The choices as loaded at start-up. Texts are kept exactly as read; interpreting them (mode
// into the live-default flag, hotkey into a catalogue row) is the caller's business.
struct Settings {
    std::string mode = "muted_default";
    std::string hotkey = "fn";
    std::string sound = "Pop";
    float volume = 1.0f;
};

// $HOME/Library/Application Support/Vornik/config, or that path relative to the working
// directory when HOME is unset, empty or not valid UTF-8.
std::filesystem::path config_path();

// Reads and parses the file at config_path(); any failure gives the defaults.
Settings load_settings();

// The whole file's content to a record. Text that is not valid UTF-8 anywhere gives the
// defaults. The loaded volume is always within 0 to 1 (it may be -0).
Settings parse_settings(std::string_view text);

// A trimmed volume value: optional sign, then digits with at most one "." and an optional
// exponent, or inf/infinity in any case. The result is not clamped. Not-a-number, although
// the syntax admits it, gives nullopt so that no caller ever sees it.
std::optional<float> parse_volume(std::string_view text);

// The shortest positional text (no exponent, no "." for integral values) that parse_volume
// reads back as the same float. -0 is written "0".
std::string format_volume(float volume);

// The file's four lines, each ended by a line feed.
std::string settings_text(bool live_default, std::string_view hotkey_id,
                          std::string_view sound_name, float volume);

// Replaces the file at config_path() with settings_text(...), creating its folder first.
// The old file stays whole if anything fails; failures are dropped silently. A save that
// succeeds also removes the temporary files that earlier, killed saves left behind.
void save_settings(bool live_default, std::string_view hotkey_id, std::string_view sound_name,
                   float volume);

}  // namespace vornik
