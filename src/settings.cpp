#include "settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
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
#include <utility>

#include "platform.h"

namespace vornik {

namespace {

// The file's place under each rule's base.
constexpr std::string_view APPLICATION_SUPPORT_PATH = "Library/Application Support/Vornik/config";
constexpr std::string_view XDG_CONFIG_PATH = "vornik/config";
constexpr std::string_view XDG_FALLBACK_PATH = ".config/vornik/config";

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
    // Most of a file is ASCII, where only these are white space.
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    for (const CodePointRange& range : WHITE_SPACE) {
        if (c >= range.first && c <= range.last) return true;
    }
    return false;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF. Checks `text` as
// the continuation of whatever `progress` left open, and leaves in it what `text` leaves open.
bool continue_utf8(Utf8Progress& progress, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char byte = bytes[i];
        if (progress.owed > 0) {
            if (byte < progress.next_min || byte > progress.next_max) return false;
            progress.next_min = 0x80;
            progress.next_max = 0xBF;
            --progress.owed;
            ++i;
            continue;
        }
        if (byte < 0x80) {
            // Files are mostly ASCII: skip it eight bytes at a time.
            ++i;
            std::uint64_t word;
            while (size - i >= sizeof word) {
                std::memcpy(&word, bytes + i, sizeof word);
                if ((word & 0x8080808080808080u) != 0) break;
                i += sizeof word;
            }
            continue;
        }
        // The range of the second byte is what excludes overlongs, surrogates and values
        // above U+10FFFF; every later byte is a plain continuation byte.
        if (byte >= 0xC2 && byte <= 0xDF) {
            progress.owed = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            progress.owed = 2;
            if (byte == 0xE0) progress.next_min = 0xA0;
            if (byte == 0xED) progress.next_max = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            progress.owed = 3;
            if (byte == 0xF0) progress.next_min = 0x90;
            if (byte == 0xF4) progress.next_max = 0x8F;
        } else {
            return false;
        }
        ++i;
    }
    return true;
}

// Whole text, so a sequence cut off at its end is invalid.
bool is_valid_utf8(std::string_view text) {
    Utf8Progress progress;
    return continue_utf8(progress, text) && progress.owed == 0;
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

// The file's location, split where the checks begin: the base (HOME or XDG_CONFIG_HOME, empty
// for the working directory) is the user's own choice and taken as it is; every name of
// `relative` below it is checked.
struct ConfigPlace {
    std::string base;
    std::string_view relative;
};

// An environment value that can serve as a base: set and valid UTF-8 (empty when it is not).
std::string usable(const char* value) {
    if (value == nullptr || !is_valid_utf8(value)) return {};
    return value;
}

ConfigPlace config_place_for(ConfigLocation location, const char* home,
                             const char* xdg_config_home) {
    if (location == ConfigLocation::XdgConfig) {
        std::string xdg = usable(xdg_config_home);
        // A relative XDG_CONFIG_HOME is invalid by that rule and is to be ignored.
        if (!xdg.empty() && xdg.front() == '/') return {std::move(xdg), XDG_CONFIG_PATH};
        return {usable(home), XDG_FALLBACK_PATH};
    }
    return {usable(home), APPLICATION_SUPPORT_PATH};
}

ConfigPlace config_place() {
    const ConfigLocation location =
        platform::XDG_CONFIG ? ConfigLocation::XdgConfig : ConfigLocation::ApplicationSupport;
    return config_place_for(location, getenv("HOME"), getenv("XDG_CONFIG_HOME"));
}

std::string joined(const ConfigPlace& place) {
    std::string path = place.base;
    if (!path.empty() && path.back() != '/') path += '/';
    path += place.relative;
    return path;
}

// A file descriptor, closed with its owner.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// Whose folders, links and files may steer a read or a write: ours (`self`, the effective
// user) and the system's. Anyone else who owns one of them could point the file at something
// of ours, or read what we write.
bool trusted_owner(uid_t owner, uid_t self) {
    return owner == self || owner == 0;
}

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The base folder, made with its missing ancestors when `create` asks for it.
Fd open_base(const std::string& base, bool create) {
    const char* path = base.empty() ? "." : base.c_str();
    Fd folder(open(path, FOLDER_FLAGS));
    if (!folder && errno == ENOENT && create) {
        // A failure here shows as the open below failing.
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
        folder = Fd(open(path, FOLDER_FLAGS));
    }
    return folder;
}

// The folder `name` in `parent`, made when it is missing and `create` asks for it. It, and a
// link that leads to it, must have a trusted owner. Each step works on the folder already
// opened, so renaming a folder on the way after it was checked changes nothing.
Fd open_folder(int parent, const char* name, bool create, uid_t self) {
    Fd folder(openat(parent, name, FOLDER_FLAGS | O_NOFOLLOW));
    if (!folder && errno == ENOENT && create) {
        // Someone may make it first; whatever is there is checked below.
        if (mkdirat(parent, name, 0777) == 0 || errno == EEXIST) {
            folder = Fd(openat(parent, name, FOLDER_FLAGS | O_NOFOLLOW));
        }
    }
    if (!folder) {
        // O_NOFOLLOW refused a link (ELOOP; ENOTDIR where O_DIRECTORY is looked at first). Only
        // a link with a trusted owner is followed.
        if (errno != ELOOP && errno != ENOTDIR) return {};
        struct stat link;
        if (fstatat(parent, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
            !trusted_owner(link.st_uid, self)) {
            return {};
        }
        folder = Fd(openat(parent, name, FOLDER_FLAGS));
        if (!folder) return {};
    }
    struct stat opened;
    if (fstat(folder.get(), &opened) != 0 || !trusted_owner(opened.st_uid, self)) return {};
    return folder;
}

// Where the file's content lives once links are followed: the folder that holds it, its name
// there, and what is there now.
struct FileSpot {
    Fd folder;
    std::string name;
    bool exists = false;
    mode_t mode = 0;
};

// Links followed from the file's own name before giving up; a chain this long is a loop in
// practice.
constexpr int MAX_LINK_HOPS = 16;

// Follows `name` in `folder` through links with a trusted owner to what they lead to. Where
// nothing is at the end (a dangling link), that is the spot: a save creates the file there, so
// the link stays a link. The link's folders are the user's choice and are not checked.
std::optional<FileSpot> find_file(Fd folder, std::string name, uid_t self) {
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        struct stat info;
        if (fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::nullopt;
            return FileSpot{std::move(folder), std::move(name), false, 0};
        }
        if (!trusted_owner(info.st_uid, self)) return std::nullopt;
        if (!S_ISLNK(info.st_mode)) {
            return FileSpot{std::move(folder), std::move(name), true, info.st_mode};
        }
        char target[PATH_MAX];
        const ssize_t length = readlinkat(folder.get(), name.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
        const std::string_view text(target, static_cast<std::size_t>(length));
        const std::size_t slash = text.rfind('/');
        const std::string_view leaf =
            slash == std::string_view::npos ? text : text.substr(slash + 1);
        if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
        if (slash != std::string_view::npos) {
            // A relative target is relative to the link's folder, which openat starts from.
            const std::string where(slash == 0 ? std::string_view("/") : text.substr(0, slash));
            Fd next(openat(folder.get(), where.c_str(), FOLDER_FLAGS));
            if (!next) return std::nullopt;
            folder = std::move(next);
        }
        name = leaf;
    }
    return std::nullopt;
}

// The file's spot under `place`, with missing folders made when `create` asks for it; nothing
// when something on the way cannot be opened or has an owner that is not trusted.
std::optional<FileSpot> locate(const ConfigPlace& place, bool create, uid_t self) {
    Fd folder = open_base(place.base, create);
    if (!folder) return std::nullopt;
    std::string_view rest = place.relative;
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos;
         slash = rest.find('/')) {
        const std::string name(rest.substr(0, slash));
        folder = open_folder(folder.get(), name.c_str(), create, self);
        if (!folder) return std::nullopt;
        rest.remove_prefix(slash + 1);
    }
    return find_file(std::move(folder), std::string(rest), self);
}

// Hands the file to `reader` piece by piece; false if it cannot be read to the end. Stops early
// once the reader knows the result is the defaults.
bool read_into(int fd, SettingsReader& reader) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            if (!reader.feed({buffer, static_cast<std::size_t>(count)})) return true;
        } else if (count == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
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
void remove_stale_temps(int folder) {
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return;
    }
    rewinddir(dir);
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

// Writes a fresh file beside `name` in `folder` and renames it over `name`, so that a failure
// at any point leaves the previous file whole. The new file gets `kept_mode` when the old one's
// permission bits are to be kept, and 0666 less the umask otherwise.
void replace_file(int folder, const std::string& name, std::string_view text,
                  std::optional<mode_t> kept_mode) {
    static std::atomic<unsigned> TEMP_COUNTER{0};
    std::string temp;
    int fd = -1;
    // A file left by a crashed process that had our pid must not block every later save.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = std::string(TEMP_PREFIX) + std::to_string(getpid()) + "." +
               std::to_string(TEMP_COUNTER.fetch_add(1));
        // Private until the kept bits are set, which happens before anything is written.
        fd = openat(folder, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                    kept_mode ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) return;
    bool ok = (!kept_mode || fchmod(fd, *kept_mode) == 0) && write_all(fd, text) && fsync(fd) == 0;
    // After EINTR the descriptor is gone all the same and the data is already synced.
    if (close(fd) != 0 && errno != EINTR) ok = false;
    if (ok && renameat(folder, temp.c_str(), folder, name.c_str()) == 0) {
        remove_stale_temps(folder);
        return;
    }
    unlinkat(folder, temp.c_str(), 0);
}

}  // namespace

std::filesystem::path config_path_for(ConfigLocation location, const char* home,
                                      const char* xdg_config_home) {
    return std::filesystem::path(joined(config_place_for(location, home, xdg_config_home)));
}

std::filesystem::path config_path() {
    return std::filesystem::path(joined(config_place()));
}

bool SettingsReader::feed(std::string_view piece) {
    if (invalid_) return false;
    if (!continue_utf8(utf8_, piece)) {
        invalid_ = true;
        line_ = std::string();
        return false;
    }
    // A line feed never sits inside a valid sequence, so every line handed on is whole UTF-8.
    for (;;) {
        const std::size_t line_feed = piece.find('\n');
        if (line_feed == std::string_view::npos) {
            append(piece);
            return true;
        }
        const std::string_view part = piece.substr(0, line_feed);
        if (line_.empty() && !line_too_long_) {
            // The whole line is in this piece: no copy.
            end_line(part);
        } else {
            append(part);
            if (!line_too_long_) end_line(line_);
        }
        line_.clear();
        line_too_long_ = false;
        piece.remove_prefix(line_feed + 1);
    }
}

void SettingsReader::append(std::string_view part) {
    if (line_too_long_ || part.empty()) return;
    // One byte beyond the limit is kept, for a carriage return before the line feed.
    if (line_.size() + part.size() > max_line_bytes_ + 1) {
        line_too_long_ = true;
        line_.clear();
        return;
    }
    line_.append(part);
}

void SettingsReader::end_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_line_bytes_) return;
    apply_line(settings_, line);
}

Settings SettingsReader::finish() {
    if (invalid_ || utf8_.owed != 0) return Settings{};
    // What follows the last line feed is a line too (an empty one is ignored), its carriage
    // return kept.
    if (!line_too_long_ && line_.size() <= max_line_bytes_) apply_line(settings_, line_);
    return std::move(settings_);
}

Settings parse_settings(std::string_view text) {
    SettingsReader reader;
    reader.feed(text);
    return reader.finish();
}

Settings load_settings() {
    const uid_t self = geteuid();
    const std::optional<FileSpot> spot = locate(config_place(), false, self);
    if (!spot || !spot->exists) return Settings{};
    // O_NONBLOCK so that a FIFO put at the path meanwhile cannot hold up start-up; it is refused
    // below.
    const Fd file(openat(spot->folder.get(), spot->name.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat info;
    if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !trusted_owner(info.st_uid, self)) {
        return Settings{};
    }
    SettingsReader reader;
    if (!read_into(file.get(), reader)) return Settings{};
    return reader.finish();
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
    const std::optional<FileSpot> spot = locate(config_place(), true, geteuid());
    if (!spot) return;
    // A file the user made private stays private; special bits are not carried over.
    std::optional<mode_t> kept_mode;
    if (spot->exists && S_ISREG(spot->mode)) kept_mode = spot->mode & 0777;
    replace_file(spot->folder.get(), spot->name,
                 settings_text(live_default, hotkey_id, sound_name, volume), kept_mode);
}

}  // namespace vornik
