// Properties of the settings reader, the volume parser and the volume formatter that must hold
// for every input. Shared by the fuzz target and by the regular tests that replay its corpus.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "hotkeys.h"
#include "settings.h"

namespace vornik::fuzz {

namespace detail {

using vornik::Settings;

struct Broken {
    std::string message;
};

inline void check(bool ok, const char* what, std::string_view input = {}) {
    if (!ok) throw Broken{std::string(what) + " [" + std::string(input) + "]"};
}

inline std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The writer drops the sign of zero on purpose ("volume=-0" is written "volume=0"); apart from
// that the value must come back bit for bit.
inline bool same_volume(float written, float read) {
    if (written == 0.0f) return bits_of(read) == bits_of(0.0f);
    return bits_of(written) == bits_of(read);
}

inline bool is_hotkey_id(std::string_view text) {
    for (const vornik::Hotkey& row : vornik::HOTKEYS) {
        if (row.id == text) return true;
    }
    return false;
}

// The written file: exactly four lines in order, each ended by a line feed, with a mode word,
// a catalogue id and a plain number; only the sound name is free text.
inline void check_four_lines(std::string_view text) {
    std::string_view lines[4];
    std::string_view rest = text;
    for (std::string_view& line : lines) {
        const std::size_t line_feed = rest.find('\n');
        check(line_feed != std::string_view::npos, "four lines, each ended by a line feed", text);
        line = rest.substr(0, line_feed);
        rest.remove_prefix(line_feed + 1);
    }
    check(rest.empty(), "nothing after the fourth line", text);
    check(lines[0] == "mode=live_default" || lines[0] == "mode=muted_default", "mode line", text);
    check(lines[1].substr(0, 7) == "hotkey=" && is_hotkey_id(lines[1].substr(7)), "hotkey line",
          text);
    check(lines[2].substr(0, 6) == "sound=", "sound line", text);
    check(lines[3].substr(0, 7) == "volume=" && lines[3].size() > 7 &&
              lines[3].find_first_not_of("0123456789.", 7) == std::string_view::npos,
          "volume line", text);
}

// What a start-up followed by its first save makes of the loaded record: the mode and hotkey
// normalised the way start-up does, sound and volume as loaded.
inline void check_file(std::string_view input) {
    const Settings loaded = vornik::parse_settings(input);
    check(!std::isnan(loaded.volume), "loaded volume is a number", input);
    check(loaded.volume >= 0.0f && loaded.volume <= 1.0f, "loaded volume within 0 to 1", input);
    // Lines are split at line feeds and values trimmed, so no loaded text can hold either.
    check(loaded.sound.find('\n') == std::string::npos, "sound without line feed", input);

    const bool live = loaded.mode == "live_default";
    const std::string_view hotkey = vornik::hotkey_by_id(loaded.hotkey).id;
    const std::string written = vornik::settings_text(live, hotkey, loaded.sound, loaded.volume);
    check_four_lines(written);

    const Settings reread = vornik::parse_settings(written);
    check(reread.mode == (live ? "live_default" : "muted_default"), "mode reads back", input);
    check(reread.hotkey == hotkey, "hotkey reads back", input);
    check(reread.sound == loaded.sound, "sound reads back", input);
    check(same_volume(loaded.volume, reread.volume), "volume reads back", input);

    // A file the program wrote is a fixed point: writing what it reads gives the same bytes.
    const std::string rewritten =
        vornik::settings_text(reread.mode == "live_default", vornik::hotkey_by_id(reread.hotkey).id,
                              reread.sound, reread.volume);
    check(rewritten == written, "rewriting a written file changes nothing", input);
}

inline bool same_settings(const Settings& a, const Settings& b) {
    return a.mode == b.mode && a.hotkey == b.hotkey && a.sound == b.sound &&
           bits_of(a.volume) == bits_of(b.volume);
}

// `text` with every "=" of each line longer than `limit` bytes (a carriage return before the
// line feed not counted) turned into "-": such a line then cannot set anything, and since one
// ASCII byte replaces another the text is exactly as valid UTF-8 as before.
inline std::string without_long_lines(std::string_view text, std::size_t limit) {
    std::string out(text);
    std::size_t start = 0;
    for (;;) {
        const std::size_t line_feed = out.find('\n', start);
        const std::size_t end = line_feed == std::string::npos ? out.size() : line_feed;
        std::size_t length = end - start;
        if (line_feed != std::string::npos && length > 0 && out[end - 1] == '\r') --length;
        if (length > limit) {
            for (std::size_t i = start; i < end; ++i) {
                if (out[i] == '=') out[i] = '-';
            }
        }
        if (line_feed == std::string::npos) return out;
        start = line_feed + 1;
    }
}

// The reader, fed in pieces whose sizes the input itself chooses (or one byte at a time), gives
// for any line limit what the whole text gives once its longer lines are made inert: where the
// pieces are cut, a UTF-8 sequence or a CR LF included, changes nothing.
inline void check_pieces(std::string_view input) {
    const std::size_t limits[] = {0, 1, 6, 17, input.size() / 2, vornik::MAX_LINE_BYTES};
    for (const std::size_t limit : limits) {
        const Settings expected = vornik::parse_settings(without_long_lines(input, limit));
        for (const bool single_bytes : {true, false}) {
            vornik::SettingsReader reader(limit);
            std::size_t pos = 0;
            for (std::size_t k = 0; pos < input.size(); ++k) {
                const std::size_t size =
                    single_bytes ? 1 : 1 + static_cast<unsigned char>(input[k % input.size()]) % 13;
                const std::string_view piece = input.substr(pos, size);
                pos += piece.size();
                if (!reader.feed(piece)) break;
            }
            check(same_settings(reader.finish(), expected), "pieces read as the whole text", input);
        }
    }
}

// The accepted number syntax against the standard library's correctly rounded conversion. The
// standard one takes no "+", and reports out-of-range magnitudes instead of giving inf or 0;
// those inputs are only checked for a sane result.
inline void check_volume_text(std::string_view text) {
    const std::optional<float> parsed = vornik::parse_volume(text);
    if (parsed) check(!std::isnan(*parsed), "parsed volume is a number", text);

    std::string_view unsigned_text = text;
    if (!unsigned_text.empty() && unsigned_text.front() == '+') {
        unsigned_text.remove_prefix(1);
        if (!unsigned_text.empty() &&
            (unsigned_text.front() == '+' || unsigned_text.front() == '-'))
            return;
    }
    float reference = 0.0f;
    const auto [end, error] = std::from_chars(
        unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), reference);
    const bool whole = end == unsigned_text.data() + unsigned_text.size() && !unsigned_text.empty();
    if (!whole) {
        // Neither a leading "+" followed by nothing else nor any partial number is accepted.
        check(!parsed, "only whole numbers are accepted", text);
        return;
    }
    if (error == std::errc::result_out_of_range) {
        check(parsed.has_value(), "out-of-range numbers are accepted", text);
        check(*parsed == 0.0f || std::isinf(*parsed), "out of range gives 0 or inf", text);
        return;
    }
    if (error != std::errc()) return;
    if (std::isnan(reference)) {
        check(!parsed, "not-a-number is never given out", text);
        return;
    }
    check(parsed.has_value(), "every decimal number is accepted", text);
    check(bits_of(*parsed) == bits_of(reference), "nearest float", text);
}

// Formatting: positional notation only, and it reads back as the same float.
inline void check_format(float value) {
    const std::string text = vornik::format_volume(value);
    if (std::isnan(value) || std::isinf(value)) return;
    const std::string_view digits = text.front() == '-' ? std::string_view(text).substr(1) : text;
    check(!digits.empty() && digits.find_first_not_of("0123456789.") == std::string_view::npos,
          "formatted volume is plain digits", text);
    check(digits.find('.') == digits.rfind('.'), "at most one decimal point", text);
    if (digits.find('.') != std::string_view::npos) {
        check(digits.back() != '0' && digits.back() != '.', "no trailing zero", text);
    }
    const std::optional<float> read = vornik::parse_volume(text);
    check(read.has_value(), "formatted volume parses", text);
    check(same_volume(value, *read), "formatted volume reads back", text);
}

}  // namespace detail

// The first property that `input` breaks, as a message; empty when all hold. The input is read
// as a whole configuration file (also in pieces), as one volume value and, from its first four
// bytes, as a float to format.
inline std::string broken_property(std::string_view input) {
    try {
        detail::check_file(input);
        detail::check_pieces(input);
        detail::check_volume_text(input);
        if (input.size() >= sizeof(float)) {
            float value;
            std::memcpy(&value, input.data(), sizeof value);
            detail::check_format(value);
        }
    } catch (const detail::Broken& broken) {
        return broken.message;
    }
    return {};
}

}  // namespace vornik::fuzz
