# The X11 keyboard of the desktop world, and the XTEST helper its tests press keys with.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VORNIK_X11 REQUIRED IMPORTED_TARGET x11 xi)
pkg_check_modules(VORNIK_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_library(vornik_desktop_keys STATIC ${CMAKE_SOURCE_DIR}/linux/desktop/keys.cpp)
target_include_directories(vornik_desktop_keys PUBLIC ${CMAKE_SOURCE_DIR}/linux/desktop)
# vornik_standins for world.h's event type and the headers it includes.
target_link_libraries(vornik_desktop_keys PUBLIC vornik_standins PkgConfig::VORNIK_GLIB
                      PRIVATE PkgConfig::VORNIK_X11)

if(VORNIK_TESTS)
  pkg_check_modules(VORNIK_XTST REQUIRED IMPORTED_TARGET x11 xtst)
  add_executable(vornik_xtest_key ${CMAKE_SOURCE_DIR}/tests/helpers/xtest_key.cpp)
  target_link_libraries(vornik_xtest_key PRIVATE PkgConfig::VORNIK_XTST)
  target_link_libraries(vornik_tests PRIVATE vornik_desktop_keys)
  target_compile_definitions(vornik_tests PRIVATE
    VORNIK_XTEST_KEY="$<TARGET_FILE:vornik_xtest_key>")
  add_dependencies(vornik_tests vornik_xtest_key)
endif()
