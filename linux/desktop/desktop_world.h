// The desktop world: the stand-ins in front of real Linux services. The microphone and the
// feedback sounds are the sound server's (PulseAudio or PipeWire), the status item is a
// StatusNotifierItem with a D-Bus menu, the hotkey comes from X11 key events, and the loop is
// GLib's. Each service is one unit of its own; this file only translates between them and the
// stand-ins.
#pragma once

#include <gio/gio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "world.h"

namespace vornik::desktop {

class Pulse;
class DesktopAudio;
class Sounds;
class Tray;
class KeyListener;

class DesktopWorld final : public sim::World {
  public:
    DesktopWorld();
    ~DesktopWorld() override;

    bool has_sound(std::string_view name) const override;
    bool has_symbols() const override { return true; }
    bool has_button() const override { return true; }
    bool trusted() const override;
    bool taps_refused() const override { return false; }
    sim::UntrustedTaps untrusted_taps() const override { return sim::UntrustedTaps::Refused; }
    bool on_main_thread() const override;

    bool audio_has(const sim::AudioTarget& target) override;
    OSStatus audio_read(const sim::AudioTarget& target, sim::AudioValue& value) override;
    OSStatus audio_write(const sim::AudioTarget& target, const sim::AudioValue& value) override;

    void image_set(std::string_view symbol, std::string_view description) override;
    void menu_changed() override;
    void sound_played(std::string_view name, float volume) override;
    void sound_stopped(std::string_view name) override;
    void fault(std::string_view what) override;
    bool show_handoff(const std::vector<std::string>&) override { return false; }

    int64_t now() const override;
    void timer_scheduled(id timer, int64_t interval_nanoseconds) override;
    void timer_invalidated(id timer) override;
    void tap_created() override;
    void watch_signal(int signal_number) override;
    void run() override;
    [[noreturn]] void terminate() override;

  private:
    struct TimerSource;
    static gboolean on_timer(gpointer data);
    static gboolean on_signal(gpointer data);
    static gboolean on_menu_idle(gpointer data);
    void publish_menu();
    void open_keyboard();

    GMainLoop* loop_ = nullptr;
    std::unique_ptr<Pulse> pulse_;
    std::unique_ptr<DesktopAudio> audio_;
    std::unique_ptr<Sounds> sounds_;
    GDBusConnection* bus_ = nullptr;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<KeyListener> keys_;
    bool keyboard_lost_ = false;
    guint menu_idle_ = 0;
    std::map<id, std::unique_ptr<TimerSource>> timers_;
};

}  // namespace vornik::desktop
