// Event taps, run-loop sources, timers firing, dispatch signal sources, and the status menu as
// the world sees it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace vornik::sim::detail {
namespace {

// The event lives in this frame, so its pointer is good only until the callback returns. The
// callback must hand back that same pointer: another event, or null to swallow it, counts as
// altered and ends the process.
void call_tap(VornikSimMachPort* tap, CGEventType type, const TapEvent& data) {
    VornikSimEvent event{data};
    CGEventRef given = &event;
    CGEventRef returned = tap->callback(nullptr, type, given, tap->user_info);
    if (returned != given) {
        world().fault("event altered");
        // abort() need not flush stdio buffers, so pending output, including what the fault may
        // have printed, is written out first.
        std::fflush(nullptr);
        std::abort();
    }
}

// One attached source is enough. A tap whose port never got a source, or whose source was never
// added to the main loop, receives nothing.
bool attached(VornikSimMachPort* tap) {
    for (auto* source : state().sources)
        if (source->port == tap && source->attached) return true;
    return false;
}

// Walks the menu depth first, keeping item order. An item with an empty submenu also ends up with
// no children, which is why has_submenu is recorded separately.
void add_nodes(id menu, std::vector<MenuNode>& out) {
    auto* m = as<MenuNative>(menu);
    if (m == nullptr) return;
    for (id item : m->items) {
        auto* i = as<MenuItemNative>(item);
        MenuNode node;
        node.serial = i->serial;
        node.title = text_of(i->title);
        node.separator = i->separator;
        node.has_action = i->action != nullptr;
        node.on = i->state == 1;
        node.has_submenu = i->submenu != nullptr;
        add_nodes(i->submenu, node.children);
        out.push_back(std::move(node));
    }
}

// Searches in preorder, going through an item's submenu before its next sibling. The result is
// borrowed: no reference is added for the caller.
id find_serial(id menu, uint64_t serial) {
    auto* m = as<MenuNative>(menu);
    if (m == nullptr) return nullptr;
    for (id item : m->items) {
        auto* i = as<MenuItemNative>(item);
        if (i->serial == serial) return item;
        if (id found = find_serial(i->submenu, serial)) return found;
    }
    return nullptr;
}

}  // namespace

// A nil target drops the message silently, while a target lacking the method is reported as a
// fault and the message is not sent. The caller learns of neither.
void send_to(id target, SEL action, id sender) {
    if (target == nullptr) return;
    if (!class_respondsToSelector(object_getClass(target), action)) {
        world().fault(std::string("not understood: ") + sel_getName(action));
        return;
    }
    message<void>(target, action, sender);
}

// The first status item that has a menu wins; menus of later status items are not reached by the
// tree, clicks or target lookup.
id top_menu() {
    for (id item : state().status_items)
        if (auto* native = as<StatusItemNative>(item); native->menu != nullptr) return native->menu;
    return nullptr;
}

void menu_touched() {
    world().menu_changed();
}

}  // namespace vornik::sim::detail

namespace vornik::sim {

using namespace detail;

void deliver(const TapEvent& event) {
    const bool disable =
        event.type == kCGEventTapDisabledByTimeout || event.type == kCGEventTapDisabledByUserInput;
    // Copy: a callback may create a tap.
    const auto taps = state().taps;
    // The copied pointers stay valid even if a callback calls install(), which moves taps to the
    // forgotten list without freeing them. Attachment and enabling are read afresh for each tap,
    // so one callback can still switch off a later tap for this same event.
    for (auto* tap : taps) {
        if (!attached(tap) || !tap->enabled) continue;
        if (disable) {
            // The system disables only a tap that is running, and says so once.
            tap->enabled = false;
            // The flag is cleared before the call, so a callback that answers by calling
            // CGEventTapEnable(tap, true) leaves its tap enabled. The mask is not consulted for
            // these notices.
            call_tap(tap, event.type, event);
        } else if (event.type < 64 && (tap->mask & CGEventMaskBit(event.type)) != 0) {
            call_tap(tap, event.type, event);
        }
    }
}

// Reports the oldest tap only, and only its enabled flag: a tap not yet attached to the loop still
// reads as Enabled.
TapState tap_state() {
    const auto& taps = state().taps;
    if (taps.empty()) return TapState::None;
    return taps.front()->enabled ? TapState::Enabled : TapState::Disabled;
}

CGEventMask tap_mask() {
    const auto& taps = state().taps;
    return taps.empty() ? 0 : taps.front()->mask;
}

// Ignores a timer that is no longer valid, so a late call from the world does no harm. Objects the
// action autoreleases are released before the tick ends.
void fire_timer(id timer) {
    auto* native = as<TimerNative>(timer);
    if (native == nullptr || !native->valid) return;
    retain(timer);  // it may be invalidated by its own tick
    {
        void* token = objc_autoreleasePoolPush();
        send_to(native->target, native->selector, timer);
        objc_autoreleasePoolPop(token);
    }
    // A one-shot timer stays valid while its action runs and is invalidated afterwards. Reading
    // the flag again skips a timer that its own action has already invalidated.
    if (native->valid && !native->repeats) {
        static SEL invalidate = sel_registerName("invalidate");
        message<void>(timer, invalidate);
    }
    release(timer);
}

std::vector<MenuNode> menu_tree() {
    std::vector<MenuNode> nodes;
    add_nodes(top_menu(), nodes);
    return nodes;
}

// True means that an item with an action was found, not that the action ran: send_to may still
// have dropped the message.
bool click_serial(uint64_t serial) {
    id item = serial != 0 ? find_serial(top_menu(), serial) : nullptr;
    auto* native = as<MenuItemNative>(item);
    if (native == nullptr || native->action == nullptr) return false;
    void* token = objc_autoreleasePoolPush();
    send_to(native->target, native->action, item);
    objc_autoreleasePoolPop(token);
    return true;
}

// The menu's target is that of the first top-level item that has one; submenus are not searched.
bool send_to_menu_target(const std::string& selector, const std::optional<std::string>& title) {
    id target = nullptr;
    if (auto* m = as<MenuNative>(top_menu())) {
        for (id item : m->items)
            if (auto* i = as<MenuItemNative>(item); i->target != nullptr) {
                target = i->target;
                break;
            }
    }
    if (target == nullptr) return false;
    void* token = objc_autoreleasePoolPush();
    id sender = nullptr;
    if (title) {
        static Class item_class = objc_getClass("NSMenuItem");
        auto native = std::make_unique<MenuItemNative>();
        // make_string returns autoreleased strings, so the item takes references of its own; the
        // pool's pop would otherwise release the strings it points to.
        native->title = retain(make_string(*title));
        native->key_equivalent = retain(make_string(""));
        native->serial = state().next_item_serial++;
        sender = autorelease(make_object(item_class, std::move(native)));
    }
    send_to(target, sel_registerName(selector.c_str()), sender);
    objc_autoreleasePoolPop(token);
    return true;
}

// Runs every resumed source for this signal in creation order, each handler inside its own pool.
void signal_arrived(int signal_number) {
    // Copy: a handler may end the process or make another source.
    const auto sources = state().dispatch_sources;
    for (auto* source : sources) {
        if (!source->resumed || source->signal_number != signal_number) continue;
        if (source->handler == nullptr) continue;
        void* token = objc_autoreleasePoolPush();
        source->handler(source->context);
        objc_autoreleasePoolPop(token);
    }
}

void request_terminate() {
    static SEL terminate = sel_registerName("terminate:");
    static SEL shared = sel_registerName("sharedApplication");
    void* token = objc_autoreleasePoolPush();
    id app = message<id>(reinterpret_cast<id>(objc_getClass("NSApplication")), shared);
    message<void>(app, terminate, static_cast<id>(nullptr));
    objc_autoreleasePoolPop(token);
}

// The first status item with a button decides the answer, even when that button has no image.
std::string icon_name() {
    for (id item : state().status_items) {
        auto* button = as<ButtonNative>(as<StatusItemNative>(item)->button);
        if (button == nullptr) continue;
        auto* image = as<ImageNative>(button->image);
        return image != nullptr ? image->symbol : "";
    }
    return "";
}

}  // namespace vornik::sim

using namespace vornik::sim;
using namespace vornik::sim::detail;

// Opaque in Apple's header; only its address is used, to name the kind of source.
struct dispatch_source_type_s {};
const dispatch_source_type_s _dispatch_source_type_signal{};

namespace {
// These objects have static storage. CFRelease never deletes anything, so releasing one is
// harmless, and their addresses serve as their identity.
VornikSimCFString COMMON_MODES{{VornikSimCFObject::Mode, 1}, "kCFRunLoopCommonModes"};
VornikSimCFString DEFAULT_MODE{{VornikSimCFObject::Mode, 1}, "kCFRunLoopDefaultMode"};
VornikSimRunLoop MAIN_LOOP{{VornikSimCFObject::Loop, 1}};
}  // namespace

extern "C" {

const CFRunLoopMode kCFRunLoopCommonModes = &COMMON_MODES;
const CFRunLoopMode kCFRunLoopDefaultMode = &DEFAULT_MODE;

// A new tap starts enabled, but gets events only once a source made from its port is added to the
// main loop.
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) {
    World& w = world();
    CGEventMask mask = eventsOfInterest;
    // Apple: a process that may not see some of the selected events loses those bits, and only
    // an empty mask is refused.
    if (!w.trusted() && w.untrusted_taps() == UntrustedTaps::Reduced)
        mask &= ~CGEventMaskBit(kCGEventKeyDown);
    // With Reduced and no trust, a mask of key-down (bit 10) and flags-changed (bit 12), 0x1400,
    // becomes 0x1000 and is allowed; key-down alone, 0x400, becomes 0 and is refused.
    const bool allowed = (w.trusted() || w.untrusted_taps() == UntrustedTaps::Reduced) &&
                         !w.taps_refused() && callback != nullptr && mask != 0;
    // Recorded before the refusal returns, with the mask as asked for; tap_mask() gives the
    // reduced one.
    state().tap_requests.push_back({tap, place, options, eventsOfInterest, userInfo, allowed});
    if (!allowed) return nullptr;
    auto* port =
        new VornikSimMachPort{{VornikSimCFObject::Port, 1}, callback, userInfo, mask, true};
    // Listed before the world is told, so a world that delivers or inspects taps from
    // tap_created() already finds this one.
    state().taps.push_back(port);
    w.tap_created();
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

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
    if (port == nullptr) return nullptr;
    auto* source = new VornikSimRunLoopSource{{VornikSimCFObject::Source, 1}, port, false, nullptr};
    state().sources.push_back(source);
    return source;
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    // Called for its side effect: the first use creates the default world. The main loop is
    // returned whichever thread asks.
    world();
    return &MAIN_LOOP;
}

// The mode is stored but delivery does not look at it. Adding a source again merely replaces its
// mode.
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
    if (rl != &MAIN_LOOP || source == nullptr) return;
    source->attached = true;
    source->mode = mode;
}

dispatch_queue_main_t dispatch_get_main_queue(void) {
    static dispatch_queue_main_s main_queue;
    return &main_queue;
}

// Accepts signal numbers from 1 to NSIG - 1, checked before the narrowing to int. The handler runs
// only after dispatch_resume.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t,
                                         dispatch_queue_t queue) {
    // Only what the program asks for: signals, delivered on the main queue.
    if (type != DISPATCH_SOURCE_TYPE_SIGNAL || queue != dispatch_get_main_queue() || handle == 0 ||
        handle >= NSIG)
        return nullptr;
    auto* source = new VornikSimDispatchSource();
    source->signal_number = static_cast<int>(handle);
    state().dispatch_sources.push_back(source);
    return source;
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
    if (source != nullptr) static_cast<VornikSimDispatchSource*>(source)->handler = handler;
}

// Matches by address, so objects other than listed sources are ignored, and resuming twice does
// nothing. The flag is set before the world starts watching, so a signal arriving at once finds
// the source ready.
void dispatch_resume(dispatch_object_t object) {
    for (auto* source : state().dispatch_sources) {
        if (source != object || source->resumed) continue;
        source->resumed = true;
        world().watch_signal(source->signal_number);
    }
}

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
