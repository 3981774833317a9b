// The desktop world's dialogs through the real notify-send, shown to a notification server of our
// own on a private bus: what the server is given is what the Mac's dialog would show, line breaks
// for "\n" and every other byte as it is.
#include <stdlib.h>

#include <optional>
#include <string>

#include "dbus_fixture.h"
#include "delegate.h"
#include "expected.h"
#include "handoff.h"
#include "platform.h"

namespace vornik::test {
namespace {

// A string as the fake server's JSON line spells it.
std::string json(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

class NotifySendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ready()) << "no private dbus-daemon";
        ASSERT_TRUE(bus.start_helper(server, "fake_notifications.py"));
        // The hand-off's child finds the bus as its session bus.
        if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS")) saved = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    }
    void TearDown() override {
        if (saved)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        reap_finished_children();
    }

    PrivateBus bus;
    Helper server;
    std::optional<std::string> saved;
};

TEST_F(NotifySendTest, TheServerIsShownTitleAndMessageByteForByte) {
    const struct {
        std::string_view title, message, body;
    } cases[] = {
        {"About Vornik", ABOUT_TEXT, ABOUT_NOTIFICATION_BODY},
        {"-e \\n \"quoted\"", "C:\\path\\ \\t \\101 \\\\n ends in \\",
         "C:\\path\\ \\t \\101 \\n ends in \\"},
        {platform::DESKTOP_PERMISSION_TEXTS.title, platform::DESKTOP_PERMISSION_TEXTS.message,
         platform::DESKTOP_PERMISSION_TEXTS.message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.title));
        // One at a time, so that the order of arrival is the order of the cases.
        launch_detached(dialog_command(platform::DESKTOP_HANDOFFS, c.title, c.message));
        EXPECT_EQ(server.next_line(), "{\"app\": \"Vornik\", \"summary\": " + json(c.title) +
                                          ", \"body\": " + json(c.body) + "}");
    }
}

}  // namespace
}  // namespace vornik::test
