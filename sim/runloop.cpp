// Event taps, the run loop with its virtual clock and timers, menu tracking, and the snapshot.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace vornik::sim::detail {
namespace {

// The event lives on this stack frame, so a callback must not keep the pointer after it returns.
// It must hand back the very event it was given; null or another event counts as altering input
// and ends the process.
void call_tap(VornikSimMachPort* tap, CGEventType type, const TapEvent& data) {
    VornikSimEvent event{data};
    CGEventRef given = &event;
    CGEventRef returned = tap->callback(nullptr, type, given, tap->user_info);
    if (returned != given) {
        world().observe("event altered");
        // abort does not promise to flush stdio buffers, so they are written out first.
        std::fflush(nullptr);
        std::abort();
    }
}

// A tap may have several sources; one that was added to the run loop is enough.
bool attached(VornikSimMachPort* tap) {
    for (auto* source : state().sources)
        if (source->port == tap && source->attached) return true;
    return false;
}

// A null target is ignored, as a message to nil is. A target without the method is reported rather
// than messaged, so the run goes on.
void send_to(id target, SEL action, id sender) {
    if (target == nullptr) return;
    if (!class_respondsToSelector(object_getClass(target), action)) {
        world().observe(std::string("not understood: ") + sel_getName(action));
        return;
    }
    message<void>(target, action, sender);
}

// The first status item that has a menu decides, in list order; items without one are passed over.
id top_menu() {
    for (id item : state().status_items)
        if (auto* native = as<StatusItemNative>(item); native->menu != nullptr) return native->menu;
    return nullptr;
}

// Separators are skipped, so an empty title cannot match one. Among equal titles the first wins.
id find_item(id menu, std::string_view title) {
    auto* m = as<MenuNative>(menu);
    if (m == nullptr) return nullptr;
    for (id item : m->items) {
        auto* i = as<MenuItemNative>(item);
        if (!i->separator && text_of(i->title) == title) return item;
    }
    return nullptr;
}

// The prefix also marks the depth, being empty only at the top level. A submenu "Input" holding
// "Mic" prints "submenu Input" and then "item Input > Mic = on"; a submenu inside that one is
// printed as a plain item, without its contents.
void print_items(id menu, const std::string& prefix) {
    auto* m = as<MenuNative>(menu);
    if (m == nullptr) return;
    for (id item : m->items) {
        auto* i = as<MenuItemNative>(item);
        if (i->separator) {
            world().observe("separator");
        } else if (i->submenu != nullptr && prefix.empty()) {
            world().observe("submenu " + text_of(i->title));
            print_items(i->submenu, text_of(i->title) + " > ");
        } else {
            world().observe("item " + prefix + text_of(i->title) + " = " +
                            (i->state == 1 ? "on" : "off"));
        }
    }
}

std::string volume_text(const std::optional<Float32>& v) {
    return v ? format_float(*v) : std::string("-");
}

}  // namespace

// An ordinary event reaches a tap that is attached, enabled and has the type in its mask. A
// disable notice skips the mask test, because those types have no bit in it.
void deliver(const TapEvent& event) {
    const bool disable =
        event.type == kCGEventTapDisabledByTimeout || event.type == kCGEventTapDisabledByUserInput;
    // Copy: a callback may create a tap.
    const auto taps = state().taps;
    for (auto* tap : taps) {
        // Read at each tap's turn, not in advance, so a callback that disables a later tap keeps
        // this event from it. A tap created by a callback is not in the copy and first sees the
        // next event.
        if (!attached(tap) || !tap->enabled) continue;
        if (disable) {
            // The system disables only a tap that is running, and says so once.
            tap->enabled = false;
            // The flag is cleared before the callback runs, so a callback that calls
            // CGEventTapEnable leaves its tap enabled. In the other order its call would be
            // undone.
            call_tap(tap, event.type, event);
        } else if (event.type < 64 && (tap->mask & CGEventMaskBit(event.type)) != 0) {
            // The limit of 64 keeps the shift inside the 64-bit mask. A key-down has type 10, so
            // bit 10 decides.
            call_tap(tap, event.type, event);
        }
    }
}

// Moves the clock from one due timer to the next instead of sleeping. With a repeating timer of
// one second due at 1 s, a wait of 2.5 s from zero ticks at 1 s and 2 s, then leaves the clock at
// 2.5 s.
void advance_time(int64_t nanoseconds) {
    auto& s = state();
    const int64_t target = s.now + nanoseconds;
    for (;;) {
        id due = nullptr;
        // The list is searched afresh before each tick, because a callback may add or invalidate
        // timers and so change which is next.
        for (id t : s.timers) {
            auto* n = as<TimerNative>(t);
            // A timer due exactly at the target still fires in this wait.
            if (n->next_fire > target) continue;
            auto* best = as<TimerNative>(due);
            // The earliest timer wins, and equal times go by the lower order, which keeps runs
            // repeatable. The null test comes first because best may only be read once a candidate
            // exists.
            if (due == nullptr || n->next_fire < best->next_fire ||
                (n->next_fire == best->next_fire && n->order < best->order))
                due = t;
        }
        if (due == nullptr) break;
        auto* timer = as<TimerNative>(due);
        // The clock is set before the callback, so code in the tick sees the timer's due time and
        // not the end of the wait.
        s.now = timer->next_fire;
        retain(due);  // it may be invalidated by its own tick
        void* token = objc_autoreleasePoolPush();
        send_to(timer->target, timer->selector, due);
        objc_autoreleasePoolPop(token);
        // Tested after the tick, since the callback may have invalidated its own timer, which must
        // then be neither rescheduled nor invalidated again.
        if (timer->valid) {
            if (timer->repeats) {
                // Counted from the due time, so a long wait gives one tick per interval and the
                // rhythm does not shift.
                timer->next_fire += timer->interval;
            } else {
                static SEL invalidate = sel_registerName("invalidate");
                // A one-shot timer's next_fire stays at or before the target, so the loop depends
                // on this call taking it out of s.timers.
                message<void>(due, invalidate);
            }
        }
        release(due);
    }
    s.now = target;
}

// Each title is looked up in the menu that the one before it opened. For "Input" and "Mic", Input
// is found in the top menu and Mic in Input's submenu.
void click(const std::vector<std::string>& path) {
    id menu = top_menu();
    id item = nullptr;
    for (size_t i = 0; i < path.size(); ++i) {
        item = find_item(menu, path[i]);
        if (item == nullptr) break;
        menu = as<MenuItemNative>(item)->submenu;
        // Titles remain but there is nothing to open. Clearing item stops the action of the item
        // reached halfway from being sent.
        if (i + 1 < path.size() && menu == nullptr) {
            item = nullptr;
            break;
        }
    }
    auto* native = as<MenuItemNative>(item);
    // An item without an action, such as a plain submenu title, is reported the same way as a
    // missing one.
    if (native == nullptr || native->action == nullptr) {
        world().observe("no such item");
        return;
    }
    send_to(native->target, native->action, item);
}

// Sends a selector straight to the target of the first top-level item that has one, whether or not
// a menu item carries that selector. Submenus are not searched.
void send_action(const std::string& selector, const std::optional<std::string>& title) {
    id target = nullptr;
    if (auto* m = as<MenuNative>(top_menu())) {
        for (id item : m->items)
            if (auto* i = as<MenuItemNative>(item); i->target != nullptr) {
                target = i->target;
                break;
            }
    }
    if (target == nullptr) {
        world().observe("no target");
        return;
    }
    id sender = nullptr;
    // Without a title the sender stays nil; an empty title still makes an item, so the two cases
    // reach the target differently.
    if (title) {
        static Class item_class = objc_getClass("NSMenuItem");
        auto native = std::make_unique<MenuItemNative>();
        native->title = retain(make_string(*title));
        native->key_equivalent = retain(make_string(""));
        sender = autorelease(make_object(item_class, std::move(native)));
    }
    send_to(target, sel_registerName(selector.c_str()), sender);
}

// The first status item with a button decides. If that button has no image the answer is "-", and
// later items are not consulted.
std::string icon_name() {
    for (id item : state().status_items) {
        auto* button = as<ButtonNative>(as<StatusItemNative>(item)->button);
        if (button == nullptr) continue;
        auto* image = as<ImageNative>(button->image);
        return image != nullptr ? image->symbol : "-";
    }
    return "-";
}

}  // namespace vornik::sim::detail

namespace vornik::sim {

using namespace detail;

// Looks at the first tap created and at its enabled flag only; whether it is attached to the loop
// does not show here.
TapState tap_state() {
    const auto& taps = state().taps;
    if (taps.empty()) return TapState::None;
    return taps.front()->enabled ? TapState::Enabled : TapState::Disabled;
}

void print_state() {
    World& w = world();
    w.observe("icon " + icon_name());
    if (id menu = top_menu()) print_items(menu, "");
    const auto& audio = w.audio();
    // The map is ordered by ID, so the lines come out in a stable order. The scripted world's
    // initial device gives "device 42 default mute=0 vol0=- vol1=1 vol2=1", where "-" means the
    // device lacks that control.
    for (const auto& [id, d] : audio.devices) {
        std::string line = "device " + std::to_string(id);
        if (audio.default_input == id) line += " default";
        line += " mute=" + (d.mute ? std::to_string(*d.mute) : std::string("-"));
        for (int e = 0; e < 3; ++e)
            line += " vol" + std::to_string(e) + "=" + volume_text(d.volume[e]);
        w.observe(line);
    }
    const TapState tap = tap_state();
    w.observe(std::string("tap ") + (tap == TapState::None      ? "none"
                                     : tap == TapState::Enabled ? "enabled"
                                                                : "disabled"));
    w.observe("timers " + std::to_string(state().timers.size()));
    w.observe("time " + format_seconds(state().now));
}

// The visitor has no catch-all, so a new alternative in Event does not compile until it is handled
// here.
void execute(const Event& event) {
    struct Visitor {
        void operator()(const TapEvent& e) const { deliver(e); }
        void operator()(const Click& c) const { click(c.path); }
        void operator()(const Send& s) const { send_action(s.selector, s.title); }
        void operator()(const Wait& w) const { advance_time(w.nanoseconds); }
        void operator()(const ShowState&) const { print_state(); }
        void operator()(const ShowHelp&) const {
            for (const auto& line : help_lines()) world().observe(line);
        }
    };
    std::visit(Visitor{}, event);
}

// Ends when the world has no further event. With a scripted world, next_event also applies the
// world commands it passes, so those changes land between two events and not during one.
void run_loop() {
    while (auto event = world().next_event()) {
        // AppKit drains a pool around every pass of the loop.
        void* token = objc_autoreleasePoolPush();
        execute(*event);
        objc_autoreleasePoolPop(token);
    }
}

}  // namespace vornik::sim

using namespace vornik::sim;
using namespace vornik::sim::detail;

namespace {
VornikSimCFString COMMON_MODES{{VornikSimCFObject::Mode, 1}, "kCFRunLoopCommonModes"};
VornikSimCFString DEFAULT_MODE{{VornikSimCFObject::Mode, 1}, "kCFRunLoopDefaultMode"};
// Its address is its identity: CFRunLoopGetCurrent hands it out and CFRunLoopAddSource accepts no
// other loop.
VornikSimRunLoop MAIN_LOOP{{VornikSimCFObject::Loop, 1}};
}  // namespace

extern "C" {

const CFRunLoopMode kCFRunLoopCommonModes = &COMMON_MODES;
const CFRunLoopMode kCFRunLoopDefaultMode = &DEFAULT_MODE;

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) {
    World& w = world();
    // Permission is settled first, and the request is recorded before the early return, so refused
    // requests are listed too.
    const bool allowed = w.trusted() && !w.taps_refused() && callback != nullptr;
    state().tap_requests.push_back({tap, place, options, eventsOfInterest, userInfo, allowed});
    if (!allowed) return nullptr;
    // A new tap starts enabled but gets nothing until a source for it is added to the loop.
    auto* port = new VornikSimMachPort{
        {VornikSimCFObject::Port, 1}, callback, userInfo, eventsOfInterest, true};
    state().taps.push_back(port);
    return port;
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
    if (tap != nullptr) tap->enabled = enable;
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
    return event->data.flags;
}

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
    switch (field) {
        case kCGKeyboardEventAutorepeat:
            return event->data.autorepeat;
        case kCGKeyboardEventKeycode:
            return event->data.keycode;
        default:
            return 0;
    }
}

// The source starts unattached; CFRunLoopAddSource must be called before its tap receives events.
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
    if (port == nullptr) return nullptr;
    auto* source = new VornikSimRunLoopSource{{VornikSimCFObject::Source, 1}, port, false, nullptr};
    state().sources.push_back(source);
    return source;
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    // Called for its effect alone: the first use sets up the world when none has been installed.
    world();
    return &MAIN_LOOP;
}

// The mode is stored, but deliver tests only the attached flag, so the choice of mode does not
// change delivery.
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
    if (rl != &MAIN_LOOP || source == nullptr) return;
    source->attached = true;
    source->mode = mode;
}

// Null aborts, since the real CFRelease crashes on it. The count stops at 1 and nothing is freed
// here, so the pointers held in the tap and source lists, and the static objects above, stay
// valid.
void CFRelease(CFTypeRef cf) {
    auto* object = static_cast<VornikSimCFObject*>(const_cast<void*>(cf));
    if (object == nullptr) {
        std::fputs("simulator: CFRelease(NULL)\n", stderr);
        std::abort();
    }
    // The loop keeps what was added to it, and the system keeps a live tap's port.
    if (object->refs > 1) --object->refs;
}

}  // extern "C"
