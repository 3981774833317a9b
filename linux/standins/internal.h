// Shared by the stand-ins' own units: the object model of the Objective-C classes they register
// and the state of every stand-in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "standins.h"

// The CoreFoundation and CoreGraphics objects behind the opaque references.
struct VornikSimCFObject {
    enum Kind { Port, Source, Loop, Mode } kind;
    long refs = 1;
};
struct VornikSimMachPort : VornikSimCFObject {
    CGEventTapCallBack callback = nullptr;
    void* user_info = nullptr;
    CGEventMask mask = 0;
    bool enabled = false;
};
struct VornikSimRunLoopSource : VornikSimCFObject {
    VornikSimMachPort* port = nullptr;
    bool attached = false;
    CFRunLoopMode mode = nullptr;
};
struct VornikSimRunLoop : VornikSimCFObject {};
struct VornikSimCFString : VornikSimCFObject {
    const char* name;
};
struct VornikSimEvent {
    vornik::sim::TapEvent data;
};
struct VornikSimDispatchSource : dispatch_source_s {
    int signal_number = 0;
    dispatch_function_t handler = nullptr;
    void* context = nullptr;
    bool resumed = false;
};

namespace vornik::sim::detail {

// The C++ side of one simulated Objective-C object.
struct Native {
    virtual ~Native() = default;
    long refs = 1;
};

struct StringNative : Native {
    std::string text;
};
struct ImageNative : Native {
    std::string symbol;
    std::string description;
};
struct ButtonNative : Native {
    id image = nullptr;  // retained
    ~ButtonNative() override;
};
struct MenuNative : Native {
    std::vector<id> items;  // retained
    ~MenuNative() override;
};
struct MenuItemNative : Native {
    uint64_t serial = 0;          // the item's identity for the world
    id title = nullptr;           // retained NSString
    id key_equivalent = nullptr;  // retained NSString
    SEL action = nullptr;
    id target = nullptr;   // weak, as in AppKit
    id submenu = nullptr;  // retained
    long state = 0;
    bool separator = false;
    ~MenuItemNative() override;
};
struct StatusItemNative : Native {
    double length = 0;
    id button = nullptr;  // owned
    id menu = nullptr;    // retained
    ~StatusItemNative() override;
};
struct SoundNative : Native {
    std::string name;
    float volume = 1.0f;
    int64_t playing_until = -1;  // world time at which the sound ends, -1 when stopped
};
struct TimerNative : Native {
    int64_t interval = 0;
    id target = nullptr;  // retained until invalidated
    SEL selector = nullptr;
    id user_info = nullptr;  // retained until invalidated
    bool repeats = false;
    bool valid = true;
    void invalidate();
    ~TimerNative() override;
};
struct ApplicationNative : Native {
    long policy = 2;        // an unbundled process starts prohibited
    id delegate = nullptr;  // weak, as in AppKit
};

// Object lifetime.
id make_object(Class cls, std::unique_ptr<Native> native);
Native* native_of(id object);
template <class T>
T* as(id object) {
    return dynamic_cast<T*>(native_of(object));
}
id retain(id object);
void release(id object);
id autorelease(id object);

// Strings.
id make_string(std::string_view text);  // autoreleased
std::string text_of(id string);

// Registration helpers.
struct MethodDef {
    const char* selector;
    IMP imp;
    const char* types;
};
Class define_class(const char* name, const char* superclass, std::vector<MethodDef> instance,
                   std::vector<MethodDef> class_methods);
void add_factory(Class cls, std::unique_ptr<Native> (*make)());
template <class T>
void add_factory(const char* class_name) {
    add_factory(objc_getClass(class_name),
                []() -> std::unique_ptr<Native> { return std::make_unique<T>(); });
}
// A message send with an exact type, for the simulator's own calls into objects.
template <class R, class... Args>
R message(id receiver, SEL selector, Args... args) {
    using Fn = R (*)(id, SEL, Args...);
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(objc_msg_lookup(receiver, selector)))(
        receiver, selector, args...);
}
template <class F>
IMP imp(F* function) {
    return reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function));
}

// The type encoding that a registered method carries, or "" when it has none.
std::string method_types(const char* class_name, const char* selector, bool class_method);

// Every stand-in's state.
struct State {
    std::unique_ptr<World> world;
    std::unordered_set<id> live;
    std::vector<std::vector<id>> pools;
    size_t leaked_autoreleases = 0;
    std::vector<AudioCall> audio_calls;
    std::vector<TapRequest> tap_requests;
    std::vector<VornikSimMachPort*> taps;
    std::vector<VornikSimRunLoopSource*> sources;
    std::vector<VornikSimCFObject*> forgotten;  // of earlier worlds, never freed
    std::vector<id> status_items;               // alive, in creation order; not retained
    std::vector<id> timers;                     // scheduled and valid, retained by the run loop
    std::vector<std::pair<std::string, id>> sounds;  // named instances, retained by the cache
    std::vector<VornikSimDispatchSource*>
        dispatch_sources;  // never freed, as the program keeps them
    id application = nullptr;
    id status_bar = nullptr;
    uint64_t next_item_serial = 1;
};
State& state();

void register_foundation();
void register_appkit();

// Sends `action` to `target` with `sender`, as AppKit does for a menu choice; a target that
// does not respond is reported to the world as a fault of the program.
void send_to(id target, SEL action, id sender);
// The first status item's menu, or nil.
id top_menu();
// Tells the world that the status menu changed, if `menu` is part of it.
void menu_touched();

}  // namespace vornik::sim::detail
