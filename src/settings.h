// The four persisted choices and the key=value file in the user's configuration folder that
// holds them.
// Nothing here prints, throws or reports: a bad file reads as the defaults, a failed write is
// dropped.
#pragma once

#include <cstddef>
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

// The two rules that place the file. The Mac, and the scripted world that stands in for it,
// keep it under Application Support; the Linux desktop follows the XDG base-directory rule.
enum class ConfigLocation { ApplicationSupport, XdgConfig };

// ApplicationSupport: $HOME/Library/Application Support/Vornik/config.
// XdgConfig: $XDG_CONFIG_HOME/vornik/config when that is an absolute path, otherwise
// $HOME/.config/vornik/config.
// A HOME (or XDG_CONFIG_HOME) that is null, empty or not valid UTF-8 counts as unset; without a
// usable HOME the path under it is relative to the working directory. Pure: reads no
// environment.
std::filesystem::path config_path_for(ConfigLocation location, const char* home,
                                      const char* xdg_config_home);

// The file's path for this build, from the environment.
std::filesystem::path config_path();

// Reads and parses the file at config_path(); any failure gives the defaults. It reads nothing
// unless every folder between the base (HOME, or XDG_CONFIG_HOME) and the file, every symbolic
// link on the way to it and the file itself belong to this user (the effective user) or to
// root: what another user could have planted gives the defaults.
Settings load_settings();

// Lines longer than this many bytes (line feed and a carriage return before it not counted)
// are ignored like lines that do not parse. They are still checked as UTF-8.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// How far a UTF-8 check has got when a piece of text ends: the continuation bytes the current
// sequence still owes and the range its next byte must lie in.
struct Utf8Progress {
    unsigned char owed = 0;
    unsigned char next_min = 0x80;
    unsigned char next_max = 0xBF;
};

// The file's text to a record, from pieces of any size: memory stays within one line however
// large the file is, and where the pieces are cut makes no difference.
class SettingsReader {
  public:
    explicit SettingsReader(std::size_t max_line_bytes = MAX_LINE_BYTES)
        : max_line_bytes_(max_line_bytes) {}

    // Takes the next piece. False once the text is known not to be valid UTF-8; the result is
    // then the defaults whatever follows, so the rest need not be read.
    bool feed(std::string_view piece);

    // The record for everything fed: the defaults if any of it was not valid UTF-8, a sequence
    // cut off by the end included. Call once, after the last piece.
    Settings finish();

  private:
    void append(std::string_view part);
    void end_line(std::string_view line);

    std::size_t max_line_bytes_;
    Settings settings_;
    // The current line so far; emptied once it is known to be too long.
    std::string line_;
    bool line_too_long_ = false;
    bool invalid_ = false;
    Utf8Progress utf8_;
};

// The whole file's content to a record, as SettingsReader reads it. Text that is not valid
// UTF-8 anywhere gives the defaults. The loaded volume is always within 0 to 1 (it may be -0).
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
// Nothing is written where load_settings would not read. A symbolic link stays a link and its
// target gets the text, created if it is missing (but not its folder). The old file's
// permission bits are kept; a new file gets 0666 less the umask.
void save_settings(bool live_default, std::string_view hotkey_id, std::string_view sound_name,
                   float volume);

}  // namespace vornik
