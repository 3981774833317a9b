// The built program's standard streams and what its hand-off children inherit, end to end:
// a standard error that nobody reads any more ends nothing, and each child starts with
// /dev/null as input, no descriptor beyond the standard three and default signals.
#include <fcntl.h>

#include <map>
#include <sstream>

#include "child_view.h"
#include "e2e.h"

namespace vornik::test {
namespace {

using ::testing::ElementsAre;

class E2eStreams : public E2eTest {
  protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to look at a child with";
        seen_ = root_ / "seen";
        fs::create_directories(seen_);
        for (const char* name : {"osascript", "open"}) install_stand_in(name, probe(name));
    }

    // Shell lines run by a stand-in after its record: the shell's descriptors, listed by a
    // child that opens its own file (a redirection would open it in the shell), then the
    // signal masks as grep inherits them (the shell blocks everything while it waits).
    std::string probe(const std::string& name) const {
        const std::string temp = "'" + (seen_ / ".").string() + "'$$";
        return "/usr/bin/find /proc/$$/fd -mindepth 1 -fprintf " + temp + " 'fd %f %l\\n'\n" +
               "/usr/bin/grep -E '^Sig(Ign|Blk):' /proc/self/status >> " + temp + "\n/bin/mv " +
               temp + " '" + (seen_ / name).string() + ".'$$\n";
    }

    // The views of `count` children, once their probes are in place (bounded).
    std::vector<ChildView> views(size_t count) const {
        const auto finished = [&] {
            size_t n = 0;
            for (const auto& entry : fs::directory_iterator(seen_))
                if (entry.path().filename().string()[0] != '.') ++n;
            return n;
        };
        for (int i = 0; i < 1000 && finished() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<ChildView> result;
        for (const auto& entry : fs::directory_iterator(seen_)) {
            const std::string file = entry.path().filename().string();
            if (file[0] == '.') continue;
            ChildView view = read_child_view(entry.path());
            view.program = file.substr(0, file.find('.'));
            result.push_back(std::move(view));
        }
        return result;
    }

    fs::path seen_;
};

// Every line the program owes goes to a pipe without a reader: the warning of the permission
// flow, the start-up notice and a mute failure. The program carries on to the end of its input
// and exits normally, and its children start clean although it ignores SIGPIPE itself.
TEST_F(E2eStreams, ClosedStandardErrorEndsNothingAndChildrenStartClean) {
    // A descriptor the program inherits without close-on-exec; it must not pass it on.
    const int leaked = open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 0);
    auto process = start();
    close(leaked);
    process->close_error_reader();
    process->write(
        "trusted no\n"
        "click About Vornik\n"
        "remove 42\n"
        "click Toggle \xC2\xB7 live by default\n"
        "state\n");
    const RunResult r = process->wait();
    const std::vector<std::string> out = lines_of(process->out_text());

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "sim: time 0");
    EXPECT_EQ(config(), config_text("live_default", "fn", "Pop", "1"));

    const auto calls = handoffs(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0][0], "open");
    EXPECT_EQ(calls[1][0], "osascript");
    EXPECT_EQ(calls[2][0], "osascript");

    const std::vector<ChildView> children = views(3);
    ASSERT_EQ(children.size(), 3u);
    for (const ChildView& child : children) {
        SCOPED_TRACE(child.program);
        EXPECT_EQ(child.fds.at(0), "/dev/null");
        EXPECT_EQ(child.fds.count(1), 1u);
        EXPECT_EQ(child.fds.count(2), 1u);
        for (const auto& [fd, target] : child.fds) {
            // The shell keeps its script open; nothing else may be there.
            if (fd > 2) {
                EXPECT_EQ(target, (bin_ / child.program).string()) << "descriptor " << fd;
            }
        }
        EXPECT_EQ(child.ignored & (1ull << (SIGPIPE - 1)), 0u);
        EXPECT_EQ(child.blocked, 0u);
    }
}

}  // namespace
}  // namespace vornik::test
