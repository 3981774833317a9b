#include "permission.h"

#include "delegate.h"
#include "diag.h"
#include "event_tap.h"
#include "handoff.h"

namespace vornik {

namespace {

constexpr double RETRY_INTERVAL_SECONDS = 2.0;

}  // namespace

void start_permission_flow(appkit::Object delegate) noexcept {
    start_permission_flow(delegate, platform::PERMISSION_TEXTS);
}

void start_permission_flow(appkit::Object delegate,
                           const platform::PermissionTexts& texts) noexcept {
    diag(texts.warning);
    // The pane first: the dialog's words say it has just opened.
    if (!texts.pane.empty()) open_url(texts.pane);
    show_dialog(texts.title, texts.message);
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
