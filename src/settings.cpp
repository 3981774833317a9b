#include "settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
// Apple declares strtof_l here; glibc has it in <stdlib.h> and no longer ships this header.
#if __has_include(<xlocale.h>)
#include <xlocale.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace vornik {

namespace {

constexpr std::string_view CONFIG_RELATIVE_PATH = "Library/Application Support/Vornik/config";

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Every code point with the Unicode White_Space property, and nothing else: look-alikes such
// as U+200B or the byte-order mark are part of a key or value.
constexpr CodePointRange WHITE_SPACE[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

bool is_white_space(char32_t c) {
    for (const CodePointRange& range : WHITE_SPACE) {
        if (c >= range.first && c <= range.last) return true;
    }
    return false;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF, no cut-off
// sequence at the end.
bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The range of the second byte is what excludes overlongs, surrogates and values
        // above U+10FFFF; every later byte is a plain continuation byte.
        unsigned char second_min = 0x80;
        unsigned char second_max = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) second_min = 0xA0;
            if (lead == 0xED) second_max = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) second_min = 0x90;
            if (lead == 0xF4) second_max = 0x8F;
        } else {
            return false;
        }
        if (size - i < length) return false;
        if (bytes[i + 1] < second_min || bytes[i + 1] > second_max) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (!is_continuation(bytes[i + k])) return false;
        }
        i += length;
    }
    return true;
}

// Decodes the sequence of `length` bytes at `bytes`; the text is known to be valid UTF-8.
char32_t decode(const unsigned char* bytes, std::size_t length) {
    if (length == 1) return bytes[0];
    static constexpr unsigned char LEAD_MASK[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t c = bytes[0] & LEAD_MASK[length];
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (bytes[k] & 0x3F);
    return c;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const std::size_t length = sequence_length(bytes[begin]);
        if (!is_white_space(decode(bytes + begin, length))) break;
        begin += length;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(bytes[start])) --start;
        if (!is_white_space(decode(bytes + start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t skip_digits(std::string_view text, std::size_t i) {
    while (i < text.size() && is_digit(text[i])) ++i;
    return i;
}

enum class VolumeSyntax { Number, NotANumber, Invalid };

// The accepted syntax is checked here rather than left to strtof, which would also take
// hexadecimal forms, "nan(...)" and leading white space.
VolumeSyntax classify_volume(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::string_view unsigned_part = text.substr(i);
    if (equals_ignoring_ascii_case(unsigned_part, "inf") ||
        equals_ignoring_ascii_case(unsigned_part, "infinity")) {
        return VolumeSyntax::Number;
    }
    if (equals_ignoring_ascii_case(unsigned_part, "nan")) return VolumeSyntax::NotANumber;

    const std::size_t integer_end = skip_digits(text, i);
    std::size_t digit_count = integer_end - i;
    i = integer_end;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction_end = skip_digits(text, i + 1);
        digit_count += fraction_end - (i + 1);
        i = fraction_end;
    }
    if (digit_count == 0) return VolumeSyntax::Invalid;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent_end = skip_digits(text, i);
        if (exponent_end == i) return VolumeSyntax::Invalid;
        i = exponent_end;
    }
    return i == text.size() ? VolumeSyntax::Number : VolumeSyntax::Invalid;
}

// Conversion must not follow LC_NUMERIC, which a framework may have changed; the C locale is
// made once and kept for the life of the process.
locale_t c_locale() {
    static const locale_t C_LOCALE = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return C_LOCALE;
}

void apply_line(Settings& settings, std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if (key == "mode") {
        settings.mode = value;
    } else if (key == "hotkey") {
        settings.hotkey = value;
    } else if (key == "sound") {
        settings.sound = value;
    } else if (key == "volume") {
        if (const std::optional<float> volume = parse_volume(value)) {
            // Comparisons keep -0 as it is; it is written back as "0".
            if (*volume < 0.0f) {
                settings.volume = 0.0f;
            } else if (*volume > 1.0f) {
                settings.volume = 1.0f;
            } else {
                settings.volume = *volume;
            }
        }
    }
}

// A decimal significand of `digits` (no leading zero) times 10^exponent, with the point
// after the first digit: digits "65", exponent -1 is 0.65.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

// The decimal nearest to `magnitude` (positive, finite) with `precision` significant digits.
Decimal nearest_decimal(float magnitude, int precision) {
    char buffer[64];
    const int length =
        snprintf(buffer, sizeof buffer, "%.*e", precision - 1, static_cast<double>(magnitude));
    Decimal decimal;
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return decimal;
    // The radix character follows LC_NUMERIC, so anything between the digits and the "e" is
    // skipped instead of expecting ".".
    const std::string_view text(buffer, static_cast<std::size_t>(length));
    std::size_t i = 0;
    while (i < text.size() && text[i] != 'e') {
        if (is_digit(text[i])) decimal.digits.push_back(text[i]);
        ++i;
    }
    if (i < text.size()) {
        const bool negative = i + 1 < text.size() && text[i + 1] == '-';
        int exponent = 0;
        for (std::size_t k = i + 1; k < text.size(); ++k) {
            if (is_digit(text[k])) exponent = exponent * 10 + (text[k] - '0');
        }
        decimal.exponent = negative ? -exponent : exponent;
    }
    return decimal;
}

// The next decimal up with as many significant digits.
Decimal next_up(Decimal decimal) {
    std::size_t i = decimal.digits.size();
    while (i > 0 && decimal.digits[i - 1] == '9') decimal.digits[--i] = '0';
    if (i > 0) {
        ++decimal.digits[i - 1];
    } else {
        // 99..9 became 100..0: one more place before the point, same number of digits.
        decimal.digits.insert(decimal.digits.begin(), '1');
        decimal.digits.pop_back();
        ++decimal.exponent;
    }
    return decimal;
}

std::string positional(const Decimal& decimal) {
    std::string_view digits = decimal.digits;
    while (digits.size() > 1 && digits.back() == '0') digits.remove_suffix(1);
    const long size = static_cast<long>(digits.size());
    const long integer_places = static_cast<long>(decimal.exponent) + 1;
    std::string text;
    if (integer_places <= 0) {
        text = "0.";
        text.append(static_cast<std::size_t>(-integer_places), '0');
        text += digits;
    } else if (integer_places >= size) {
        text = digits;
        text.append(static_cast<std::size_t>(integer_places - size), '0');
    } else {
        text = digits.substr(0, static_cast<std::size_t>(integer_places));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(integer_places));
    }
    return text;
}

std::uint32_t float_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Whether the text of `decimal` reads back as `magnitude`; otherwise `read` tells on which
// side it landed.
bool reads_back(const Decimal& decimal, float magnitude, std::string& text, float& read) {
    text = positional(decimal);
    const std::optional<float> parsed = parse_volume(text);
    read = parsed.value_or(0.0f);
    return parsed && float_bits(*parsed) == float_bits(magnitude);
}

bool read_whole_file(const std::filesystem::path& path, std::string& text) {
    // O_NONBLOCK so that a FIFO at the path cannot hold up start-up; it is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    while (ok) {
        char buffer[4096];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    close(fd);
    return ok;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t count = write(fd, text.data(), text.size());
        if (count > 0) {
            text.remove_prefix(static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            // A write of nothing would only repeat forever.
            return false;
        }
    }
    return true;
}

// Temporary files are named TEMP_PREFIX, the writer's pid, ".", a counter.
constexpr std::string_view TEMP_PREFIX = ".config.tmp.";

bool all_digits(std::string_view text) {
    if (text.empty() || text.size() > 10) return false;
    for (const char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// The writer's pid when `name` is one of our temporary files; nothing for any other name.
std::optional<pid_t> temp_owner(std::string_view name) {
    if (name.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX) return std::nullopt;
    name.remove_prefix(TEMP_PREFIX.size());
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = name.substr(0, dot);
    // The writer prints pids without leading zeros.
    if (!all_digits(pid_text) || pid_text.front() == '0' || !all_digits(name.substr(dot + 1))) {
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, error] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (error != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// Removes the temporary files that saves killed between creating and renaming them left in
// `folder`. Ours are all stale (saves never overlap); another process's only once it is gone,
// since a running copy of the program may be about to rename its own.
void remove_stale_temps(const std::filesystem::path& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(dir)) {
        const std::optional<pid_t> owner = temp_owner(entry->d_name);
        if (!owner) continue;
        if (*owner != self && (kill(*owner, 0) == 0 || errno != ESRCH)) continue;
        // Flags 0: a folder that happens to carry such a name is left alone.
        unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

// Writes a fresh file beside `path` and renames it over `path`, so that a failure at any
// point leaves the previous file whole.
void replace_file(const std::filesystem::path& path, std::string_view text) {
    static std::atomic<unsigned> TEMP_COUNTER{0};
    const std::filesystem::path folder = path.parent_path();
    std::filesystem::path temp;
    int fd = -1;
    // A file left by a crashed process that had our pid must not block every later save.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / (std::string(TEMP_PREFIX) + std::to_string(getpid()) + "." +
                         std::to_string(TEMP_COUNTER.fetch_add(1)));
        fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) return;
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    // After EINTR the descriptor is gone all the same and the data is already synced.
    if (close(fd) != 0 && errno != EINTR) ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) {
        remove_stale_temps(folder);
        return;
    }
    unlink(temp.c_str());
}

}  // namespace

std::filesystem::path config_path() {
    const char* home = getenv("HOME");
    std::string base;
    if (home != nullptr && is_valid_utf8(home)) base = home;
    if (!base.empty() && base.back() != '/') base += '/';
    return std::filesystem::path(base + std::string(CONFIG_RELATIVE_PATH));
}

Settings parse_settings(std::string_view text) {
    Settings settings;
    if (!is_valid_utf8(text)) return settings;
    std::size_t pos = 0;
    // The loop ends when nothing follows the last line feed, so that remainder is no line.
    while (pos < text.size()) {
        const std::size_t line_feed = text.find('\n', pos);
        std::string_view line;
        if (line_feed == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, line_feed - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = line_feed + 1;
        }
        apply_line(settings, line);
    }
    return settings;
}

Settings load_settings() {
    std::string text;
    if (!read_whole_file(config_path(), text)) return Settings{};
    return parse_settings(text);
}

std::optional<float> parse_volume(std::string_view text) {
    if (classify_volume(text) != VolumeSyntax::Number) return std::nullopt;
    const locale_t locale = c_locale();
    if (locale == static_cast<locale_t>(0)) return std::nullopt;
    // strtof_l needs a terminated string; out-of-range results come back as ±inf or as the
    // nearest subnormal or zero, which is what we want, so ERANGE is not an error here.
    const std::string terminated(text);
    char* end = nullptr;
    const float value = strtof_l(terminated.c_str(), &end, locale);
    if (end != terminated.c_str() + terminated.size()) return std::nullopt;
    return value;
}

std::string format_volume(float volume) {
    if (std::isnan(volume)) return "nan";
    if (std::isinf(volume)) return volume < 0.0f ? "-inf" : "inf";
    if (volume == 0.0f) return "0";
    const std::string sign = volume < 0.0f ? "-" : "";
    const float magnitude = std::fabs(volume);
    std::string text;
    float read = 0.0f;
    // Nine significant digits always read back as the same float.
    for (int precision = 1; precision <= 9; ++precision) {
        const Decimal nearest = nearest_decimal(magnitude, precision);
        if (reads_back(nearest, magnitude, text, read)) return sign + text;
        // Below a power of two the gap to the next float is half the gap above it, so the
        // nearest decimal may miss on that narrow side while the next one up still reads back.
        if (read < magnitude && reads_back(next_up(nearest), magnitude, text, read)) {
            return sign + text;
        }
    }
    return sign + positional(nearest_decimal(magnitude, 9));
}

std::string settings_text(bool live_default, std::string_view hotkey_id,
                          std::string_view sound_name, float volume) {
    std::string text;
    text += "mode=";
    text += live_default ? "live_default" : "muted_default";
    text += "\nhotkey=";
    text += hotkey_id;
    text += "\nsound=";
    text += sound_name;
    text += "\nvolume=";
    text += format_volume(volume);
    text += '\n';
    return text;
}

void save_settings(bool live_default, std::string_view hotkey_id, std::string_view sound_name,
                   float volume) {
    const std::filesystem::path path = config_path();
    // A failure here is not checked: the write below then fails, and that is dropped too.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    // A file kept elsewhere through a symbolic link (as dotfile managers do) is replaced where
    // it lives: renaming over the link would turn it into a plain file.
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(path, ignored)) {
        std::error_code unresolved;
        std::filesystem::path resolved = std::filesystem::canonical(path, unresolved);
        if (!unresolved) target = std::move(resolved);
    }
    replace_file(target, settings_text(live_default, hotkey_id, sound_name, volume));
}

}  // namespace vornik
