# The desktop world's sound server services: the PulseAudio connection, the CoreAudio object
# model over it, and the system sounds.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)

add_library(vornik_desktop_audio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pulse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sounds.cpp)
target_include_directories(vornik_desktop_audio PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# world.h and the CoreAudio types it speaks in.
target_link_libraries(vornik_desktop_audio PUBLIC vornik_standins PkgConfig::LIBPULSE)
