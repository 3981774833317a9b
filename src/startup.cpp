#include "startup.h"

#include <signal.h>

#include <optional>

#include "app_state.h"
#include "delegate.h"
#include "diag.h"
#include "event_tap.h"
#include "hotkeys.h"
#include "permission.h"
#include "settings.h"
#include "status_menu.h"
#include "termination.h"

namespace vornik {

int run() {
    // A diagnostic to a standard error that nobody reads any more fails instead of ending us.
    signal(SIGPIPE, SIG_IGN);
    if (pthread_main_np() != 1) stop("main() must run on the main thread");
    Settings settings = load_settings();

    // AppKit drains pools only inside its event loop; everything before it runs in ours.
    std::optional<objc::AutoreleasePool> pool;
    pool.emplace();

    auto app = objc::Ref<appkit::Application>::retain(appkit::Application::shared());
    app->set_activation_policy(appkit::ACTIVATION_POLICY_ACCESSORY);
    auto bar = objc::Ref<appkit::StatusBar>::retain(appkit::StatusBar::system());

    StatusMenu status = make_status_item();
    objc::Ref<appkit::Object> delegate = make_delegate();
    build_menu(status, delegate.get());
    // Before the microphone is first touched: from here on every way out makes it live.
    arm_termination(app.get(), delegate.get());

    const bool live = settings.mode == "live_default";
    const Hotkey hotkey = hotkey_by_id(settings.hotkey);

    AppState state;
    state.hotkey = hotkey;
    state.volume = settings.volume;
    state.live_default = live;
    state.status_item = status.status_item;
    state.button = std::move(status.button);
    state.delegate = delegate;
    state.muted_default_item = std::move(status.muted_default_item);
    state.live_default_item = std::move(status.live_default_item);
    state.hotkey_menu = std::move(status.hotkey_menu);
    state.sound_menu = std::move(status.sound_menu);
    state.volume_menu = std::move(status.volume_menu);
    state.live_icon = std::move(status.live_icon);
    state.muted_icon = std::move(status.muted_icon);
    // Whatever the slot held goes; the new record takes its place.
    APP.borrow([&](std::optional<AppState>& slot) { slot = std::move(state); });
    with_app([&](AppState& state) { state.apply_settings(settings.sound, hotkey, live); });

    if (!install_tap()) start_permission_flow(delegate.get());
    diag("\xE2\x9C\x85 Vornik running in the menu bar.");

    pool.reset();
    app->run();

    // The loop returned: drop our own references in reverse order of need. The state stays in
    // its slot until the process ends.
    status.menu.reset();
    delegate.reset();
    status.status_item.reset();
    bar.reset();
    app.reset();
    return 0;
}

}  // namespace vornik
