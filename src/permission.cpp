#include "permission.h"

#include "delegate.h"
#include "diag.h"
#include "event_tap.h"
#include "handoff.h"

namespace vornik {

namespace {

constexpr double RETRY_INTERVAL_SECONDS = 2.0;

constexpr std::string_view DIALOG_TITLE = "Vornik needs Accessibility access";
constexpr std::string_view DIALOG_MESSAGE =
    "To toggle your mic with a hotkey, turn ON 'Vornik' under Privacy & Security > Accessibility "
    "(the pane just opened). The menu already works; the hotkey starts working within a second "
    "or two of enabling it \xE2\x80\x94 no restart needed.";

}  // namespace

void start_permission_flow(appkit::Object delegate) noexcept {
    diag("\xE2\x9A\xA0\xEF\xB8\x8F  Accessibility not granted yet \xE2\x80\x94 opening the settings pane.");
    // The pane first: the dialog's words say it has just opened.
    open_url(ACCESSIBILITY_PANE);
    show_dialog(DIALOG_TITLE, DIALOG_MESSAGE);
    // The run loop owns the timer; the returned reference is autoreleased and not kept.
    (void)appkit::Timer::scheduled(RETRY_INTERVAL_SECONDS, delegate, objc::sel().retryPermission_,
                                   {}, true);
}

void Delegate::retry_permission(id, SEL, id sender) noexcept {
    // The tick never touches the application state.
    if (AXIsProcessTrusted() == 0) return;
    if (!install_tap()) return;
    if (sender != nullptr) appkit::Timer{sender}.invalidate();
}

}  // namespace vornik
