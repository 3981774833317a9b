# The X11 keyboard of the desktop world.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VORNIK_X11 REQUIRED IMPORTED_TARGET x11 xi)
pkg_check_modules(VORNIK_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_library(vornik_desktop_keys STATIC ${CMAKE_SOURCE_DIR}/linux/desktop/keys.cpp)
target_include_directories(vornik_desktop_keys PUBLIC ${CMAKE_SOURCE_DIR}/linux/desktop)
# vornik_sim for world.h's event type and the headers it includes.
target_link_libraries(vornik_desktop_keys PUBLIC vornik_sim PkgConfig::VORNIK_GLIB
                      PRIVATE PkgConfig::VORNIK_X11)

