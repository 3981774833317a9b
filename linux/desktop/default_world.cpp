// The world of the Linux vornik binary: the desktop's real services.
#include "desktop_world.h"

namespace vornik::sim {

std::unique_ptr<World> make_default_world() {
    return std::make_unique<desktop::DesktopWorld>();
}

}  // namespace vornik::sim
