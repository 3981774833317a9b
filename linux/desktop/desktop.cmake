# The desktop world: the Linux vornik binary, with real services behind the stand-ins. Each
# service is a library of its own (audio.cmake, tray.cmake, keys.cmake); this file puts them
# behind the world and links the program against it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VORNIK_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

foreach(service pulse tray keys)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${service}.cmake)
    include(${CMAKE_CURRENT_LIST_DIR}/${service}.cmake)
  endif()
endforeach()

# The program once more, with the desktop world's platform choices (configuration location,
# hand-offs, texts).
add_library(vornik_core_desktop STATIC ${VORNIK_SOURCES})
target_include_directories(vornik_core_desktop PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(vornik_core_desktop PUBLIC VORNIK_DESKTOP_WORLD)
target_link_libraries(vornik_core_desktop PUBLIC vornik_standins)

add_library(vornik_desktop STATIC ${CMAKE_CURRENT_LIST_DIR}/desktop_world.cpp)
target_include_directories(vornik_desktop PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vornik_desktop PUBLIC vornik_standins vornik_desktop_audio
                      vornik_desktop_tray vornik_desktop_keys PkgConfig::VORNIK_GIO)

add_executable(vornik ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_CURRENT_LIST_DIR}/default_world.cpp)
target_link_libraries(vornik PRIVATE vornik_core_desktop vornik_desktop)
install(TARGETS vornik RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vornik.desktop DESTINATION share/applications)

if(VORNIK_TESTS)
  target_link_libraries(vornik_tests PRIVATE vornik_desktop_audio vornik_desktop_tray
                        vornik_desktop_keys)
  target_compile_definitions(vornik_tests PRIVATE VORNIK_DESKTOP_BINARY="$<TARGET_FILE:vornik>")
  add_dependencies(vornik_tests vornik)
endif()
