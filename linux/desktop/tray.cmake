# The tray service of the desktop world: a StatusNotifierItem and its dbusmenu over GDBus.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

add_library(vornik_desktop_tray STATIC ${CMAKE_CURRENT_LIST_DIR}/tray.cpp)
target_include_directories(vornik_desktop_tray PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vornik_desktop_tray PUBLIC PkgConfig::GIO)

if(VORNIK_TESTS)
  target_link_libraries(vornik_tests PRIVATE vornik_desktop_tray)
endif()
