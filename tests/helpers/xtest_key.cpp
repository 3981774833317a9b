// Presses and releases exact X keycodes through XTEST, for tests that need one key and nothing
// else (tools that type by keysym may press a second key on the way).
//
//   xtest_key [--display D] (press|release|tap KEYCODE...)...
//
// Each word press, release or tap applies to the keycodes after it, in order. Exits 0 once the
// server has processed every event, 1 without a display or XTEST, 2 on bad arguments.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage() {
    std::fputs("usage: xtest_key [--display D] (press|release|tap KEYCODE...)...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const char* display_name = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--display") == 0) {
        display_name = argv[2];
        first = 3;
    }
    // Everything is checked before the first key goes down, so that no key is left held.
    enum { NONE, PRESS, RELEASE, TAP } action = NONE;
    for (int i = first; i < argc; ++i) {
        char* end = nullptr;
        const long code = std::strtol(argv[i], &end, 10);
        if (std::strcmp(argv[i], "press") == 0 || std::strcmp(argv[i], "release") == 0 ||
            std::strcmp(argv[i], "tap") == 0)
            action = PRESS;
        else if (action == NONE || *end != '\0' || end == argv[i] || code < 8 || code > 255)
            return usage();
    }
    if (action == NONE) return usage();

    Display* display = XOpenDisplay(display_name);
    if (display == nullptr) {
        std::fprintf(stderr, "xtest_key: cannot open display %s\n", XDisplayName(display_name));
        return 1;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        std::fputs("xtest_key: no XTEST extension\n", stderr);
        return 1;
    }
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "press") == 0) {
            action = PRESS;
        } else if (std::strcmp(argv[i], "release") == 0) {
            action = RELEASE;
        } else if (std::strcmp(argv[i], "tap") == 0) {
            action = TAP;
        } else {
            const auto code = static_cast<unsigned>(std::atoi(argv[i]));
            if (action != RELEASE) XTestFakeKeyEvent(display, code, True, CurrentTime);
            if (action != PRESS) XTestFakeKeyEvent(display, code, False, CurrentTime);
        }
    }
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
