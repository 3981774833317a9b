#include "desktop_world.h"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio.h"
#include "keys.h"
#include "pulse.h"
#include "sounds.h"
#include "tray.h"

namespace vornik::desktop {

namespace {

// The desktop world's own diagnostics, in the program's style: one line on standard error.
void say(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

constexpr std::string_view NO_TRAY =
    "[tray] no system tray found \xE2\x80\x94 the hotkey still works";
constexpr std::string_view DISPLAY_LOST =
    "[tap] the X display went away \xE2\x80\x94 the hotkey is off, the menu still works";

// A run of items between separators shows check toggles when one of them is ticked: the
// program ticks exactly one item of each choice, and none of About and Quit.
std::vector<TrayItem> tray_items(const std::vector<sim::MenuNode>& nodes) {
    std::vector<TrayItem> items;
    size_t group = 0;
    bool ticked = false;
    auto close_group = [&](size_t end) {
        for (size_t i = group; i < end; ++i)
            items[i].checkmark = ticked && !items[i].separator && items[i].children.empty();
    };
    for (const auto& node : nodes) {
        TrayItem item;
        // Serials count up from 1 as the program makes items: a few dozen in all.
        item.id = static_cast<int32_t>(node.serial);
        item.separator = node.separator;
        item.label = node.title;
        item.on = node.on;
        if (node.has_submenu) item.children = tray_items(node.children);
        if (item.separator) {
            items.push_back(std::move(item));
            close_group(items.size() - 1);
            group = items.size();
            ticked = false;
            continue;
        }
        ticked = ticked || (node.on && node.children.empty());
        items.push_back(std::move(item));
    }
    close_group(items.size());
    return items;
}

// Calls of the program's code from the loop run inside a pool of their own, as AppKit's loop
// drains one around every event.
template <class F>
void in_pool(F&& f) {
    void* token = objc_autoreleasePoolPush();
    f();
    objc_autoreleasePoolPop(token);
}

}  // namespace

struct DesktopWorld::TimerSource {
    DesktopWorld* world;
    id timer;
    int64_t interval = 0;   // microseconds
    int64_t next_fire = 0;  // on GLib's monotonic clock, microseconds
    guint source = 0;
    bool firing = false;
    bool invalidated = false;

    // A one-shot GLib timeout for the next fire time.
    void arm() {
        const int64_t wait = next_fire - g_get_monotonic_time();
        const int64_t ms = wait <= 0 ? 0 : (wait + 999) / 1000;
        source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &on_timer, this,
                                    nullptr);
    }
};

DesktopWorld::DesktopWorld()
    : loop_(g_main_loop_new(nullptr, FALSE)),
      pulse_(std::make_unique<Pulse>()),
      audio_(std::make_unique<DesktopAudio>(*pulse_)),
      sounds_(std::make_unique<Sounds>(*pulse_)) {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
        g_clear_error(&error);
        say(NO_TRAY);
        return;
    }
    TrayCallbacks callbacks;
    callbacks.activate = [](int32_t item) {
        in_pool([&] { sim::click_serial(static_cast<uint64_t>(item)); });
    };
    callbacks.no_tray = [] { say(NO_TRAY); };
    tray_ = std::make_unique<Tray>(bus_, std::move(callbacks));
}

DesktopWorld::~DesktopWorld() {
    for (auto& [timer, source] : timers_)
        if (source->source != 0) g_source_remove(source->source);
    if (menu_idle_ != 0) g_source_remove(menu_idle_);
    keys_.reset();
    tray_.reset();
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_loop_unref(loop_);
}

// ---- Facts ----

bool DesktopWorld::has_sound(std::string_view name) const {
    return Sounds::exists(name);
}

bool DesktopWorld::trusted() const {
    return !keyboard_lost_ && keyboard_visible();
}

bool DesktopWorld::on_main_thread() const {
    return ::syscall(SYS_gettid) == ::getpid();
}

// ---- The microphone ----

bool DesktopWorld::audio_has(const sim::AudioTarget& target) {
    return audio_->has(target);
}

OSStatus DesktopWorld::audio_read(const sim::AudioTarget& target, sim::AudioValue& value) {
    return audio_->read(target, value);
}

OSStatus DesktopWorld::audio_write(const sim::AudioTarget& target, const sim::AudioValue& value) {
    return audio_->write(target, value);
}

// ---- What the program shows ----

void DesktopWorld::image_set(std::string_view symbol, std::string_view description) {
    if (tray_ != nullptr) tray_->set_icon(icon_for_symbol(symbol), description);
}

void DesktopWorld::menu_changed() {
    // The program builds and ticks its menu item by item; the tray gets the result once.
    if (menu_idle_ == 0 && tray_ != nullptr) menu_idle_ = g_idle_add(&on_menu_idle, this);
}

gboolean DesktopWorld::on_menu_idle(gpointer data) {
    auto* self = static_cast<DesktopWorld*>(data);
    self->menu_idle_ = 0;
    self->publish_menu();
    return G_SOURCE_REMOVE;
}

void DesktopWorld::publish_menu() {
    if (tray_ != nullptr) tray_->set_menu(tray_items(sim::menu_tree()));
}

void DesktopWorld::sound_played(std::string_view name, float volume) {
    (void)sounds_->play(name, volume);
}

void DesktopWorld::sound_stopped(std::string_view name) {
    (void)sounds_->stop(name);
}

void DesktopWorld::fault(std::string_view what) {
    say("[desktop] " + std::string(what));
}

// ---- Time, the keyboard, signals and the loop ----

int64_t DesktopWorld::now() const {
    return g_get_monotonic_time() * 1000;
}

void DesktopWorld::timer_scheduled(id timer, int64_t interval) {
    auto source = std::make_unique<TimerSource>(TimerSource{this, timer});
    source->interval = interval / 1000 > 0 ? interval / 1000 : 1;
    source->next_fire = g_get_monotonic_time() + source->interval;
    source->arm();
    timers_[timer] = std::move(source);
}

void DesktopWorld::timer_invalidated(id timer) {
    auto it = timers_.find(timer);
    if (it == timers_.end()) return;
    if (it->second->firing) {
        // Its own tick invalidated it: the tick's callback ends the source.
        it->second->invalidated = true;
        return;
    }
    g_source_remove(it->second->source);
    timers_.erase(it);
}

gboolean DesktopWorld::on_timer(gpointer data) {
    auto* source = static_cast<TimerSource*>(data);
    DesktopWorld* self = source->world;
    const id timer = source->timer;
    source->firing = true;
    sim::fire_timer(timer);
    source->firing = false;
    if (source->invalidated) {
        self->timers_.erase(timer);
        return G_SOURCE_REMOVE;
    }
    // As NSTimer repeats: at the scheduled times, not from the late moment it fired, and once
    // for fire times that passed while the loop was busy.
    const int64_t now = g_get_monotonic_time();
    do source->next_fire += source->interval;
    while (source->next_fire <= now);
    source->arm();
    return G_SOURCE_REMOVE;
}

void DesktopWorld::tap_created() {
    if (keys_ == nullptr && !keyboard_lost_) open_keyboard();
}

void DesktopWorld::open_keyboard() {
    keys_ = KeyListener::open(
        nullptr, [](const sim::TapEvent& event) { in_pool([&] { sim::deliver(event); }); },
        [this] {
            keyboard_lost_ = true;
            say(DISPLAY_LOST);
        });
}

gboolean DesktopWorld::on_signal(gpointer data) {
    const int signal_number = GPOINTER_TO_INT(data);
    sim::signal_arrived(signal_number);
    return G_SOURCE_CONTINUE;
}

void DesktopWorld::watch_signal(int signal_number) {
    g_unix_signal_add(signal_number, &on_signal, GINT_TO_POINTER(signal_number));
}

void DesktopWorld::run() {
    g_main_loop_run(loop_);
}

void DesktopWorld::terminate() {
    std::fflush(nullptr);
    std::exit(0);
}

}  // namespace vornik::desktop
