#include "event_tap.h"

#include "app_state.h"
#include "diag.h"

namespace vornik {

std::atomic<bool> TAP_INSTALLED{false};
std::atomic<CFMachPortRef> TAP_REF{nullptr};

namespace {

constexpr CGEventMask KEY_DOWN_AND_FLAGS_CHANGED =
    CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventFlagsChanged);

}  // namespace

bool install_tap() noexcept {
    if (TAP_INSTALLED.load(std::memory_order_acquire)) return true;
    // An untrusted process may be given a tap that sees flag changes only (the system clears
    // the key-down bit rather than refuse): that tap would pass for a working hotkey.
    if (AXIsProcessTrusted() == 0) return false;
    // The default option makes an active filter; the callback still passes every event on.
    CFMachPortRef tap =
        CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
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
[[gnu::flatten]] CGEventRef tap_callback(CGEventTapProxy /*proxy*/, CGEventType type,
                                         CGEventRef event, void* /*user_info*/) noexcept {
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
        if (CFMachPortRef tap = TAP_REF.load(std::memory_order_acquire)) {
            CGEventTapEnable(tap, true);
            diag("[tap] re-enabled after disable event");
        }
        return event;
    }
    // This runs ahead of every keystroke the user types: read three values, compare, return.
    const CGEventFlags flags = CGEventGetFlags(event);
    const int64_t keycode = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
    const int64_t autorepeat = CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat);
    with_app([&](AppState& state) { state.handle_event(type, flags, keycode, autorepeat); });
    return event;
}

void AppState::handle_event(CGEventType type, CGEventFlags flags, int64_t keycode,
                            int64_t autorepeat) noexcept {
    switch (hotkey.kind) {
        case HotkeyKind::Fn: {
            if (type != kCGEventFlagsChanged) return;
            // Whatever key changed, the Fn bit alone says whether Fn is held.
            const bool pressed = (flags & kCGEventFlagMaskSecondaryFn) != 0;
            if (pressed && !key_down) toggle();
            key_down = pressed;
            return;
        }
        case HotkeyKind::Modifier: {
            if (type != kCGEventFlagsChanged || keycode != hotkey.keycode) return;
            // The mask bit is shared with the left-hand key; the key code tells them apart.
            const bool pressed = (flags & hotkey.flag_mask) != 0;
            if (pressed && !key_down) toggle();
            key_down = pressed;
            return;
        }
        case HotkeyKind::Key:
            if (autorepeat != 0 || type != kCGEventKeyDown || keycode != hotkey.keycode) return;
            toggle();
            return;
    }
}

}  // namespace vornik
