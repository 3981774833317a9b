// The object model of the stand-ins: NSObject, NSString, reference counting and autorelease pools
// on GCC's Objective-C runtime, and the stand-ins' global state.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace vornik::sim::detail {

State& state() {
    // Never destroyed: objects the program keeps in thread-local or static storage are released
    // during exit, after ordinary statics would be gone.
    static State* s = new State();
    return *s;
}

namespace {

Native** slot_of(id object) {
    return static_cast<Native**>(object_getIndexedIvars(object));
}

// Native factories by class, for `alloc`; a subclass uses its nearest registered ancestor's.
std::vector<std::pair<Class, std::unique_ptr<Native> (*)()>>& factories() {
    static auto* f = new std::vector<std::pair<Class, std::unique_ptr<Native> (*)()>>();
    return *f;
}

std::unique_ptr<Native> make_native_for(Class cls) {
    for (Class c = cls; c != nullptr; c = class_getSuperclass(c)) {
        for (auto& [k, make] : factories())
            if (k == c) return make();
    }
    return std::make_unique<Native>();
}

// NSObject
id object_alloc(id self, SEL) {
    return make_object(reinterpret_cast<Class>(self), nullptr);
}
id object_new(id self, SEL) {
    id object = object_alloc(self, nullptr);
    static SEL init = sel_registerName("init");
    return message<id>(object, init);
}
id object_init(id self, SEL) {
    return self;
}
id object_retain(id self, SEL) {
    return retain(self);
}
void object_release(id self, SEL) {
    release(self);
}
id object_autorelease(id self, SEL) {
    return autorelease(self);
}
unsigned long object_retain_count(id self, SEL) {
    return static_cast<unsigned long>(native_of(self)->refs);
}

// NSString
id string_with_utf8(id, SEL, const char* utf8) {
    if (utf8 == nullptr) {
        // Foundation raises an exception here; the program must never do it.
        std::fputs("simulator: stringWithUTF8String: given NULL\n", stderr);
        std::abort();
    }
    std::string_view text(utf8);
    // Foundation answers nil for text that is not UTF-8.
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size() || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4))
            return nullptr;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return nullptr;
        if (n == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return nullptr;
        }
        if (n == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return nullptr;
        }
        i += n;
    }
    return make_string(text);
}
const char* string_utf8(id self, SEL) {
    auto* s = as<StringNative>(self);
    return s != nullptr ? s->text.c_str() : nullptr;
}

}  // namespace

id make_object(Class cls, std::unique_ptr<Native> native) {
    if (native == nullptr) native = make_native_for(cls);
    id object = class_createInstance(cls, sizeof(Native*));
    *slot_of(object) = native.release();
    state().live.insert(object);
    return object;
}

Native* native_of(id object) {
    if (object == nullptr) return nullptr;
    if (state().live.count(object) == 0) {
        std::fputs("simulator: message to a deallocated object\n", stderr);
        std::abort();
    }
    return *slot_of(object);
}

id retain(id object) {
    if (object != nullptr) ++native_of(object)->refs;
    return object;
}

void release(id object) {
    if (object == nullptr) return;
    Native* native = native_of(object);
    if (--native->refs > 0) return;
    state().live.erase(object);
    delete native;
    object_dispose(object);
}

id autorelease(id object) {
    if (object == nullptr) return object;
    native_of(object);  // must be alive
    auto& pools = state().pools;
    if (pools.empty())
        ++state().leaked_autoreleases;  // as on macOS: it stays alive for good
    else
        pools.back().push_back(object);
    return object;
}

id make_string(std::string_view text) {
    static Class cls = objc_getClass("NSString");
    auto native = std::make_unique<StringNative>();
    native->text.assign(text);
    return autorelease(make_object(cls, std::move(native)));
}

std::string text_of(id string) {
    auto* s = as<StringNative>(string);
    return s != nullptr ? s->text : std::string();
}

Class define_class(const char* name, const char* superclass, std::vector<MethodDef> instance,
                   std::vector<MethodDef> class_methods) {
    Class super = superclass != nullptr ? objc_getClass(superclass) : nullptr;
    Class cls = objc_allocateClassPair(super, name, 0);
    if (cls == nullptr) {
        std::fprintf(stderr, "simulator: cannot register class %s\n", name);
        std::abort();
    }
    // A root class needs room for its isa pointer.
    if (super == nullptr) class_addIvar(cls, "isa", sizeof(Class), 3, "#");
    for (auto& m : instance) class_addMethod(cls, sel_registerName(m.selector), m.imp, m.types);
    Class meta = object_getClass(reinterpret_cast<id>(cls));
    for (auto& m : class_methods)
        class_addMethod(meta, sel_registerName(m.selector), m.imp, m.types);
    objc_registerClassPair(cls);
    return cls;
}

void add_factory(Class cls, std::unique_ptr<Native> (*make)()) {
    factories().emplace_back(cls, make);
}

std::string method_types(const char* class_name, const char* selector, bool class_method) {
    Class cls = objc_getClass(class_name);
    if (cls == nullptr) return {};
    if (class_method) cls = object_getClass(reinterpret_cast<id>(cls));
    Method m = class_getInstanceMethod(cls, sel_registerName(selector));
    const char* types = m != nullptr ? method_getTypeEncoding(m) : nullptr;
    return types != nullptr ? types : "";
}

void register_foundation() {
    define_class("NSObject", nullptr,
                 {{"init", imp(&object_init), "@@:"},
                  {"retain", imp(&object_retain), "@@:"},
                  {"release", imp(&object_release), "v@:"},
                  {"autorelease", imp(&object_autorelease), "@@:"},
                  {"retainCount", imp(&object_retain_count), "Q@:"}},
                 {{"alloc", imp(&object_alloc), "@@:"}, {"new", imp(&object_new), "@@:"}});
    define_class("NSString", "NSObject", {{"UTF8String", imp(&string_utf8), "r*@:"}},
                 {{"stringWithUTF8String:", imp(&string_with_utf8), "@@:r*"}});
    add_factory<StringNative>("NSString");
}

}  // namespace vornik::sim::detail

namespace vornik::sim {

using namespace detail;

World& world() {
    auto& s = state();
    if (s.world == nullptr) s.world = make_default_world();
    return *s.world;
}

void install(std::unique_ptr<World> w) {
    auto& s = state();
    // The program may keep its references (a tap lives as long as the process), so the
    // stand-ins forget them but keep them valid.
    for (auto* tap : s.taps) s.forgotten.push_back(tap);
    for (auto* source : s.sources) s.forgotten.push_back(source);
    s.taps.clear();
    s.sources.clear();
    for (id t : s.timers) {
        as<TimerNative>(t)->invalidate();
        release(t);
    }
    s.timers.clear();
    for (auto* source : s.dispatch_sources) source->resumed = false;
    // The new world's status bar and sound library start empty as well.
    s.status_items.clear();
    for (auto& named : s.sounds) release(named.second);
    s.sounds.clear();
    s.audio_calls.clear();
    s.tap_requests.clear();
    s.world = std::move(w);
}

const std::vector<AudioCall>& audio_calls() {
    return state().audio_calls;
}
void clear_audio_calls() {
    state().audio_calls.clear();
}
const std::vector<TapRequest>& tap_requests() {
    return state().tap_requests;
}
size_t valid_timers() {
    return state().timers.size();
}
const std::vector<id>& scheduled_timers() {
    return state().timers;
}
size_t autoreleased_without_pool() {
    return state().leaked_autoreleases;
}
long retain_count(id object) {
    return state().live.count(object) != 0 ? native_of(object)->refs : 0;
}
std::string image_description(id image) {
    auto* native = as<ImageNative>(image);
    return native != nullptr ? native->description : std::string();
}
std::string key_equivalent(id item) {
    auto* native = as<MenuItemNative>(item);
    return native != nullptr ? text_of(native->key_equivalent) : std::string();
}
size_t live_objects() {
    return state().live.size();
}

}  // namespace vornik::sim

extern "C" {

bool vornik_sim_load(void) {
    static const bool loaded = [] {
        vornik::sim::detail::register_foundation();
        vornik::sim::detail::register_appkit();
        return true;
    }();
    return loaded;
}

void* objc_autoreleasePoolPush(void) {
    auto& pools = vornik::sim::detail::state().pools;
    pools.emplace_back();
    return reinterpret_cast<void*>(pools.size());
}

void objc_autoreleasePoolPop(void* token) {
    auto& pools = vornik::sim::detail::state().pools;
    const auto depth = reinterpret_cast<size_t>(token);
    if (depth == 0 || depth > pools.size()) {
        std::fputs("simulator: autorelease pool popped out of order\n", stderr);
        std::abort();
    }
    while (pools.size() >= depth) {
        auto objects = std::move(pools.back());
        pools.pop_back();
        for (id o : objects) vornik::sim::detail::release(o);
    }
}

int vornik_sim_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    std::vector<std::string> args;
    for (char* const* a = argv; a != nullptr && *a != nullptr; ++a) args.emplace_back(*a);
    // Without a world yet there is nobody to show it to (and making the default one would read
    // the scripted world from standard input).
    if (vornik::sim::detail::state().world != nullptr && vornik::sim::world().show_handoff(args)) {
        if (pid != nullptr) *pid = 0;
        return 0;
    }
    return posix_spawnp(pid, file, actions, attributes, argv, envp);
}

int pthread_main_np(void) {
    return vornik::sim::world().on_main_thread() ? 1 : 0;
}

Boolean AXIsProcessTrusted(void) {
    return vornik::sim::world().trusted() ? 1 : 0;
}

}  // extern "C"

// GCC's Objective-C runtime keeps selector names and method lists in tables that LeakSanitizer
// cannot see through; they live as long as the process by design. Built into the simulator so
// that every sanitized binary, and the test listing at build time, knows it without options.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libobjc.so\n";
}
// Standard error is the program's own: no report of the suppressions used.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
