// The shared D-Bus fixture's fake notification server, driven as the desktop world drives a
// real one: by notify-send on the private bus.
#include <gtest/gtest.h>

#include "dbus_fixture.h"

namespace vornik::test {
namespace {

TEST(FakeNotifications, RecordsWhatNotifySendShows) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    Helper server;
    ASSERT_TRUE(bus.start_helper(server, "fake_notifications.py"));
    Helper sender;
    ASSERT_TRUE(sender.start(
        {"notify-send", "--app-name=Vornik", "About Vornik", "Line one\nLine \"two\" \xC2\xB7"},
        {bus.env()}));
    EXPECT_EQ(server.next_line(),
              "{\"app\": \"Vornik\", \"summary\": \"About Vornik\", "
              "\"body\": \"Line one\\nLine \\\"two\\\" \xC2\xB7\"}");
}

}  // namespace
}  // namespace vornik::test
