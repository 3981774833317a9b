// The AppKit stand-ins, with the state a real class keeps and its ownership rules. What the
// program does to them is told to the world.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace vornik::sim::detail {

ButtonNative::~ButtonNative() {
    release(image);
}

// Gives back the one reference that menu_add_item took for each entry, so an item held elsewhere
// outlives the menu.
MenuNative::~MenuNative() {
    for (id item : items) release(item);
}

// The target is left out on purpose: item_set_target never retained it, so releasing it here would
// drop a reference the item does not own.
MenuItemNative::~MenuItemNative() {
    release(title);
    release(key_equivalent);
    release(submenu);
}

// The button's reference is the one make_object returned in status_bar_item; the menu's was taken
// by status_item_set_menu.
StatusItemNative::~StatusItemNative() {
    release(button);
    release(menu);
}

void TimerNative::invalidate() {
    if (!valid) return;
    // Cleared before the releases, and each field is nulled before its release: freeing the target
    // can run code that comes back here, and that second call must find nothing left to give up.
    valid = false;
    release(std::exchange(target, nullptr));
    release(std::exchange(user_info, nullptr));
}

// Covers a timer destroyed while still valid; after an earlier invalidate this does nothing.
TimerNative::~TimerNative() {
    invalidate();
}

namespace {

// Finds the class by name on each call, so register_appkit must have run before any object is
// made.
Class class_named(const char* name) {
    return objc_getClass(name);
}

// Symbol names that exist when the world has system symbols.
constexpr std::string_view KNOWN_SYMBOLS[] = {
    "mic",          "mic.fill",           "mic.slash", "mic.slash.fill",
    "speaker.fill", "speaker.slash.fill", "keyboard",  "gearshape",
};

// NSApplication
id application_shared(id, SEL) {
    // Made on first use and then kept in the shared state, so each later call returns the same
    // object. The caller gets it without a reference of its own.
    auto& s = state();
    if (s.application == nullptr)
        s.application =
            make_object(class_named("NSApplication"), std::make_unique<ApplicationNative>());
    return s.application;
}
BOOL application_set_policy(id self, SEL, long policy) {
    // Only 0, 1 and 2 are policies; 3, for example, returns NO and leaves the current policy as it
    // was.
    if (policy < 0 || policy > 2) return 0;
    as<ApplicationNative>(self)->policy = policy;
    return 1;
}
void application_set_delegate(id self, SEL, id delegate) {
    // Not retained, so the program must keep its delegate alive for as long as terminate: may
    // message it.
    as<ApplicationNative>(self)->delegate = delegate;
}
void application_run(id, SEL) {
    world().run();
}
void application_terminate(id self, SEL, id) {
    // As AppKit does: the delegate hears of it (it registered for the notification by being the
    // delegate), then the process ends.
    static SEL will_terminate = sel_registerName("applicationWillTerminate:");
    id delegate = as<ApplicationNative>(self)->delegate;
    // The delegate method is optional, hence the check. The delegate receives nil in place of a
    // notification object.
    if (delegate != nullptr && class_respondsToSelector(object_getClass(delegate), will_terminate))
        message<void>(delegate, will_terminate, static_cast<id>(nullptr));
    world().terminate();
}

// NSStatusBar, NSStatusItem and its button
id status_bar_system(id, SEL) {
    auto& s = state();
    if (s.status_bar == nullptr) s.status_bar = make_object(class_named("NSStatusBar"), nullptr);
    return s.status_bar;
}

// Keeps the list of status items free of dangling entries. The list holds no references, so the
// item takes itself off when it dies; this body runs before the base destructor releases the
// button and menu, so a half-destroyed item is never listed.
struct TrackedStatusItem : StatusItemNative {
    ~TrackedStatusItem() override { std::erase(state().status_items, self); }
    id self = nullptr;
};

id status_bar_item(id, SEL, double length) {
    auto native = std::make_unique<TrackedStatusItem>();
    native->length = length;
    // Ownership moves into make_object on the next line, and the object's id exists only after
    // that, so this pointer is kept to fill in self and the button.
    auto* raw = native.get();
    id item = make_object(class_named("NSStatusItem"), std::move(native));
    raw->self = item;
    // In a world without a button the field stays null, and the button method then returns nil.
    if (world().has_button())
        raw->button =
            make_object(class_named("NSStatusBarButton"), std::make_unique<ButtonNative>());
    state().status_items.push_back(item);
    return autorelease(item);  // the bar does not keep it
}
id status_item_button(id self, SEL) {
    return as<StatusItemNative>(self)->button;
}
void status_item_set_menu(id self, SEL, id menu) {
    auto* item = as<StatusItemNative>(self);
    // Retain comes before release so that setting the same menu again cannot free it in between.
    // The world is told after the swap, when the new menu is already in place.
    retain(menu);
    release(std::exchange(item->menu, menu));
    menu_touched();
}
void button_set_image(id self, SEL, id image) {
    auto* button = as<ButtonNative>(self);
    retain(image);
    release(std::exchange(button->image, image));
    // With no image behind the argument, the world hears of an empty symbol and description, which
    // is how a cleared button shows.
    auto* img = as<ImageNative>(image);
    if (img != nullptr)
        world().image_set(img->symbol, img->description);
    else
        world().image_set("", "");
}

// NSImage
id image_system_symbol(id, SEL, id name, id description) {
    const std::string symbol = text_of(name);
    if (!world().has_symbols()) return nullptr;
    // The match is exact: "mic.fill" gives an image, while "mic.circle" is not in the table and
    // gives nil.
    if (std::find(std::begin(KNOWN_SYMBOLS), std::end(KNOWN_SYMBOLS), symbol) ==
        std::end(KNOWN_SYMBOLS))
        return nullptr;
    auto native = std::make_unique<ImageNative>();
    native->symbol = symbol;
    native->description = text_of(description);
    return autorelease(make_object(class_named("NSImage"), std::move(native)));
}

// NSMenu
void menu_add_item(id self, SEL, id item) {
    if (item == nullptr) {
        std::fputs("simulator: addItem: given nil\n", stderr);
        std::abort();
    }
    as<MenuNative>(self)->items.push_back(retain(item));
    menu_touched();
}
long menu_number_of_items(id self, SEL) {
    return static_cast<long>(as<MenuNative>(self)->items.size());
}
id menu_item_at_index(id self, SEL, long index) {
    auto& items = as<MenuNative>(self)->items;
    // The sign is tested before the cast, since -1 would turn into a huge size_t. With three
    // items, 0 to 2 are valid and 3 gives nil. The result is borrowed from the menu.
    if (index < 0 || index >= static_cast<long>(items.size())) return nullptr;
    return items[static_cast<size_t>(index)];
}

// NSMenuItem
id item_init(id self, SEL, id title, SEL action, id key_equivalent) {
    // Expects a fresh item from the factory registered for NSMenuItem: the strings are stored
    // without releasing earlier ones.
    auto* item = as<MenuItemNative>(self);
    if (title == nullptr || key_equivalent == nullptr) {
        std::fputs("simulator: initWithTitle:action:keyEquivalent: given nil\n", stderr);
        std::abort();
    }
    item->title = retain(title);
    item->action = action;
    item->key_equivalent = retain(key_equivalent);
    // Separators draw from the same counter, so no two items share a serial, even when their
    // titles are equal.
    item->serial = state().next_item_serial++;
    return self;
}
id item_separator(id, SEL) {
    auto native = std::make_unique<MenuItemNative>();
    native->separator = true;
    native->serial = state().next_item_serial++;
    // This path skips item_init, so it sets the strings itself. make_string returns an
    // autoreleased string; the retain keeps it past the pool and pairs with the release in the
    // destructor.
    native->title = retain(make_string(""));
    native->key_equivalent = retain(make_string(""));
    return autorelease(make_object(class_named("NSMenuItem"), std::move(native)));
}
void item_set_target(id self, SEL, id target) {
    as<MenuItemNative>(self)->target = target;
}
void item_set_submenu(id self, SEL, id submenu) {
    auto* item = as<MenuItemNative>(self);
    retain(submenu);
    release(std::exchange(item->submenu, submenu));
    menu_touched();
}
id item_title(id self, SEL) {
    return as<MenuItemNative>(self)->title;
}
void item_set_state(id self, SEL, long value) {
    auto* item = as<MenuItemNative>(self);
    // Setting the state it already has is not a change, so the world is not told.
    if (item->state == value) return;
    item->state = value;
    menu_touched();
}
long item_state(id self, SEL) {
    return as<MenuItemNative>(self)->state;
}

// NSSound
id sound_named(id, SEL, id name) {
    const std::string text = text_of(name);
    // The world decides what exists now; the cache only makes a name give the same instance.
    if (!world().has_sound(text)) return nullptr;
    auto& cache = state().sounds;
    // A hit returns the cached instance with its volume and playing time intact, so a sound looked
    // up again by name can still be playing.
    for (auto& [n, sound] : cache)
        if (n == text) return sound;
    auto native = std::make_unique<SoundNative>();
    native->name = text;
    id sound = make_object(class_named("NSSound"), std::move(native));
    cache.emplace_back(text, sound);  // the cache's reference
    return sound;
}
void sound_set_volume(id self, SEL, float volume) {
    as<SoundNative>(self)->volume = volume;
}

// A system sound lasts a moment of the world's time; play fails while it is still playing.
constexpr int64_t SOUND_LENGTH = 500'000'000;

bool sound_playing(const SoundNative& s) {
    // The end is exclusive: played at 1000000000, a sound ends at 1500000000; at 1499999999 it
    // still counts as playing, and at 1500000000 it can be played again.
    return s.playing_until >= 0 && world().now() < s.playing_until;
}
BOOL sound_stop(id self, SEL) {
    auto* s = as<SoundNative>(self);
    // Read before the reset below. A sound that has already run out returns NO and is not reported
    // as stopped.
    const bool was = sound_playing(*s);
    s->playing_until = -1;
    if (was) world().sound_stopped(s->name);
    return was ? 1 : 0;
}
BOOL sound_play(id self, SEL) {
    auto* s = as<SoundNative>(self);
    if (sound_playing(*s)) return 0;
    s->playing_until = world().now() + SOUND_LENGTH;
    // The volume is passed as it stands now; a later setVolume: reaches the world only with the
    // next play.
    world().sound_played(s->name, s->volume);
    return 1;
}

// NSTimer
id timer_scheduled(id, SEL, double interval, id target, SEL selector, id user_info, BOOL repeats) {
    if (target == nullptr || selector == nullptr) {
        std::fputs("simulator: timer without target or selector\n", stderr);
        std::abort();
    }
    // Foundation treats a non-positive interval as 0.1 ms.
    if (!(interval > 0)) interval = 0.0001;
    auto native = std::make_unique<TimerNative>();
    // Rounds to the nearest nanosecond: 0.25 gives 250000000, and the 0.0001 minimum gives 100000.
    native->interval = static_cast<int64_t>(interval * 1e9 + 0.5);
    native->target = retain(target);
    native->selector = selector;
    native->user_info = retain(user_info);
    native->repeats = repeats != 0;
    const int64_t nanoseconds = native->interval;
    id timer = make_object(class_named("NSTimer"), std::move(native));
    state().timers.push_back(timer);  // the run loop's reference
    world().timer_scheduled(timer, nanoseconds);
    // The reference from make_object belongs to the timers list, so the caller's autoreleased one
    // needs its own retain. The timer thus survives the pool even if the program keeps no
    // reference.
    return autorelease(retain(timer));
}
void timer_invalidate(id self, SEL) {
    auto* t = as<TimerNative>(self);
    if (!t->valid) return;
    t->invalidate();
    auto& timers = state().timers;
    if (auto it = std::find(timers.begin(), timers.end(), self); it != timers.end()) {
        timers.erase(it);
        // The world is told while the run loop's reference still holds the timer; the release
        // after it may free self, so nothing may touch self or t from there on.
        world().timer_invalidated(self);
        release(self);
    }
}

}  // namespace

// Each encoding lists the result, self, the selector and then the arguments, and must be kept in
// step with its function by hand, because imp erases the type. For the timer, "@@:d@:@C" reads:
// object result, self, selector, double interval, target, selector, user info, BOOL.
void register_appkit() {
    define_class("NSApplication", "NSObject",
                 {{"setActivationPolicy:", imp(&application_set_policy), "C@:q"},
                  {"setDelegate:", imp(&application_set_delegate), "v@:@"},
                  {"run", imp(&application_run), "v@:"},
                  {"terminate:", imp(&application_terminate), "v@:@"}},
                 {{"sharedApplication", imp(&application_shared), "@@:"}});
    define_class("NSStatusBar", "NSObject",
                 {{"statusItemWithLength:", imp(&status_bar_item), "@@:d"}},
                 {{"systemStatusBar", imp(&status_bar_system), "@@:"}});
    define_class("NSStatusItem", "NSObject",
                 {{"button", imp(&status_item_button), "@@:"},
                  {"setMenu:", imp(&status_item_set_menu), "v@:@"}},
                 {});
    define_class("NSStatusBarButton", "NSObject", {{"setImage:", imp(&button_set_image), "v@:@"}},
                 {});
    define_class("NSImage", "NSObject", {},
                 {{"imageWithSystemSymbolName:accessibilityDescription:", imp(&image_system_symbol),
                   "@@:@@"}});
    define_class("NSMenu", "NSObject",
                 {{"addItem:", imp(&menu_add_item), "v@:@"},
                  {"numberOfItems", imp(&menu_number_of_items), "q@:"},
                  {"itemAtIndex:", imp(&menu_item_at_index), "@@:q"}},
                 {});
    define_class("NSMenuItem", "NSObject",
                 {{"initWithTitle:action:keyEquivalent:", imp(&item_init), "@@:@:@"},
                  {"setTarget:", imp(&item_set_target), "v@:@"},
                  {"setSubmenu:", imp(&item_set_submenu), "v@:@"},
                  {"title", imp(&item_title), "@@:"},
                  {"setState:", imp(&item_set_state), "v@:q"},
                  {"state", imp(&item_state), "q@:"}},
                 {{"separatorItem", imp(&item_separator), "@@:"}});
    define_class("NSSound", "NSObject",
                 {{"setVolume:", imp(&sound_set_volume), "v@:f"},
                  {"stop", imp(&sound_stop), "C@:"},
                  {"play", imp(&sound_play), "C@:"}},
                 {{"soundNamed:", imp(&sound_named), "@@:@"}});
    define_class("NSTimer", "NSObject", {{"invalidate", imp(&timer_invalidate), "v@:"}},
                 {{"scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:",
                   imp(&timer_scheduled), "@@:d@:@C"}});
    // Factories are looked up by class name, so they follow the definitions. Only these two
    // classes get one here; the other objects are built by the functions above, which supply the
    // native part themselves.
    add_factory<MenuNative>("NSMenu");
    add_factory<MenuItemNative>("NSMenuItem");
}

}  // namespace vornik::sim::detail
