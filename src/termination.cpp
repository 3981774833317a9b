#include "termination.h"

#include "mute.h"

namespace vornik {

namespace {

// Main thread only: set by the first way out.
bool LEFT_LIVE = false;

constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void on_termination_signal(void* /*context*/) noexcept {
    // On the main queue, between two events of the run loop: never inside a handler.
    appkit::Application::shared().terminate({});
}

}  // namespace

void mark_microphone_left_live() noexcept {
    LEFT_LIVE = true;
}

void leave_microphone_live() noexcept {
    if (LEFT_LIVE) return;
    LEFT_LIVE = true;
    // Nothing is written to the configuration file on the way out.
    (void)set_default_input_muted(false);
}

void arm_termination(appkit::Application app, appkit::Object delegate) noexcept {
    app.set_delegate(delegate);
    for (int signal_number : TERMINATION_SIGNALS) {
        // The default action would end the process at once; the source still sees the signal.
        signal(signal_number, SIG_IGN);
        dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL,
                                                          static_cast<uintptr_t>(signal_number), 0,
                                                          dispatch_get_main_queue());
        if (source == nullptr) continue;
        dispatch_source_set_event_handler_f(source, &on_termination_signal);
        // Kept for the life of the process, like the tap.
        dispatch_resume(source);
    }
}

}  // namespace vornik
