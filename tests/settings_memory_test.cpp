// The settings file is read in bounded memory, whatever its size: measured with the shared
// allocation counter while load_settings reads files of 64 MiB.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "settings.h"
#include "state_builder.h"

namespace vornik {
namespace {

namespace fs = std::filesystem;

constexpr off_t FILE_BYTES = off_t{64} << 20;
constexpr uint64_t PEAK_LIMIT = uint64_t{1} << 20;

// Writes `block` again and again until the file holds FILE_BYTES, then `tail`.
void write_repeated(int fd, const std::string& block, const std::string& tail) {
    for (off_t written = 0; written < FILE_BYTES; written += static_cast<off_t>(block.size())) {
        ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
}

// One line of NULs as long as the file (a hole, so nothing is written), between two settings.
void sparse_file(int fd) {
    const std::string head = "mode=live_default\n";
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(ftruncate(fd, FILE_BYTES), 0) << strerror(errno);
    ASSERT_EQ(lseek(fd, 0, SEEK_END), FILE_BYTES);
    const std::string tail = "\nsound=Glass\n";
    ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
}

// Short lines with two- to four-byte characters, CR LF ends and lines far over the limit, in a
// block whose size is no multiple of the reader's pieces, so sequences and CR LF pairs are cut.
void mixed_file(int fd) {
    std::string block;
    for (int i = 0; i < 300; ++i) {
        block += "sound=Gl\xC3\xA4s \xE2\x82\xAC " + std::to_string(i) + " \xF0\x9F\x8E\xA4\r\n";
        block += "colour=red\n";
    }
    // Read, this line would make the mode live: its value is trimmed of the spaces.
    block += "mode=live_default" + std::string(200 * 1024, ' ') + "\n";
    block += "volume=0.5\r\n";
    write_repeated(fd, block, "hotkey=f14\nsound=Tink\n");
}

struct LargeFile {
    const char* name;
    std::function<void(int)> write;
    Settings expected;
};

TEST(SettingsMemory, LargeFilesReadInBoundedMemory) {
    const LargeFile files[] = {
        {"one line of NULs", sparse_file, {.mode = "live_default", .sound = "Glass"}},
        {"many lines, some too long",
         mixed_file,
         {.hotkey = "f14", .sound = "Tink", .volume = 0.5f}},
    };
    for (const LargeFile& file : files) {
        SCOPED_TRACE(file.name);
        test::TempHome home;
        fs::create_directories(home.config().parent_path());
        const int fd = open(home.config().c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        file.write(fd);
        ASSERT_EQ(close(fd), 0);
        ASSERT_GT(fs::file_size(home.config()), static_cast<uintmax_t>(FILE_BYTES));

        test::restart_peak_bytes();
        const uint64_t before = test::live_bytes();
        const Settings loaded = load_settings();
        const uint64_t peak = test::peak_bytes() - before;

        EXPECT_LT(peak, PEAK_LIMIT);
        EXPECT_EQ(loaded.mode, file.expected.mode);
        EXPECT_EQ(loaded.hotkey, file.expected.hotkey);
        EXPECT_EQ(loaded.sound, file.expected.sound);
        EXPECT_EQ(loaded.volume, file.expected.volume);
    }
}

}  // namespace
}  // namespace vornik
