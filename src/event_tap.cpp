#include "event_tap.h"

#include "app_state.h"
#include "diag.h"

namespace vornik {

std::atomic<bool> TAP_INSTALLED{false};
std::atomic<CFMachPortRef> TAP_REF{nullptr};

namespace {

constexpr uint32_t KEY_DOWN = 10;       // kCGEventKeyDown
constexpr uint32_t FLAGS_CHANGED = 12;  // kCGEventFlagsChanged
constexpr uint32_t DISABLED_BY_TIMEOUT = 0xFFFFFFFE;
constexpr uint32_t DISABLED_BY_USER_INPUT = 0xFFFFFFFF;

constexpr CGEventTapLocation SESSION_EVENT_TAP = static_cast<CGEventTapLocation>(1);
constexpr CGEventTapPlacement HEAD_INSERT_EVENT_TAP = static_cast<CGEventTapPlacement>(0);
constexpr CGEventTapOptions ACTIVE_FILTER = static_cast<CGEventTapOptions>(0);
constexpr CGEventMask KEY_DOWN_AND_FLAGS_CHANGED =
    (CGEventMask{1} << KEY_DOWN) | (CGEventMask{1} << FLAGS_CHANGED);
constexpr CGEventField AUTOREPEAT_FIELD = static_cast<CGEventField>(8);
constexpr CGEventField KEYCODE_FIELD = static_cast<CGEventField>(9);

}  // namespace

bool install_tap() noexcept {
    if (TAP_INSTALLED.load(std::memory_order_acquire)) return true;
    // An untrusted process may be given a tap that sees flag changes only (the system clears
    // the key-down bit rather than refuse): that tap would pass for a working hotkey.
    if (AXIsProcessTrusted() == 0) return false;
    CFMachPortRef tap = CGEventTapCreate(SESSION_EVENT_TAP, HEAD_INSERT_EVENT_TAP, ACTIVE_FILTER,
                                         KEY_DOWN_AND_FLAGS_CHANGED, &tap_callback, nullptr);
    if (tap == nullptr) return false;
    TAP_REF.store(tap, std::memory_order_release);
    // The tap and its source live as long as the process; neither is ever released.
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(nullptr, tap, 0);
    // Common modes keep the hotkey working while the status menu is open.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CGEventTapEnable(tap, true);
    TAP_INSTALLED.store(true, std::memory_order_release);
    diag("[tap] installed \xE2\x80\x94 hotkey is live");
    return true;
}

// Flattened: the recognition is inlined so the common path makes no call of its own.
[[gnu::flatten]] CGEventRef tap_callback(CGEventTapProxy /*proxy*/, CGEventType type, CGEventRef event,
                        void* /*user_info*/) noexcept {
    const auto kind = static_cast<uint32_t>(type);
    if (kind == DISABLED_BY_TIMEOUT || kind == DISABLED_BY_USER_INPUT) {
        if (CFMachPortRef tap = TAP_REF.load(std::memory_order_acquire)) {
            CGEventTapEnable(tap, true);
            diag("[tap] re-enabled after disable event");
        }
        return event;
    }
    // This runs ahead of every keystroke the user types: read three values, compare, return.
    const uint64_t flags = CGEventGetFlags(event);
    const int64_t keycode = CGEventGetIntegerValueField(event, KEYCODE_FIELD);
    const int64_t autorepeat = CGEventGetIntegerValueField(event, AUTOREPEAT_FIELD);
    with_app([&](AppState& state) { state.handle_event(kind, flags, keycode, autorepeat); });
    return event;
}

void AppState::handle_event(uint32_t type, uint64_t flags, int64_t keycode,
                            int64_t autorepeat) noexcept {
    switch (hotkey.kind) {
        case HotkeyKind::Fn: {
            if (type != FLAGS_CHANGED) return;
            // Whatever key changed, the Fn bit alone says whether Fn is held.
            const bool pressed = (flags & SECONDARY_FN_FLAG) != 0;
            if (pressed && !key_down) toggle();
            key_down = pressed;
            return;
        }
        case HotkeyKind::Modifier: {
            if (type != FLAGS_CHANGED || keycode != hotkey.keycode) return;
            // The mask bit is shared with the left-hand key; the key code tells them apart.
            const bool pressed = (flags & hotkey.flag_mask) != 0;
            if (pressed && !key_down) toggle();
            key_down = pressed;
            return;
        }
        case HotkeyKind::Key:
            if (autorepeat != 0 || type != KEY_DOWN || keycode != hotkey.keycode) return;
            toggle();
            return;
    }
}

}  // namespace vornik
