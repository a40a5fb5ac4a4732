# kestrova_add_test(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>])
# One GoogleTest binary per module; every case is registered with CTest.
function(kestrova_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  # The binary's name as a label, so a build that made only some binaries can run just those.
  # Sanitized code runs several times slower.
  set(timeout 300)
  if(KESTROVA_SANITIZE)
    set(timeout 900)
  endif()
  set(props TIMEOUT ${timeout} LABELS ${name})
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kestrova_plugin(<target> <sources...>): a dlopen-ed library named without the lib prefix,
# linked with --no-undefined so a missing symbol fails the link rather than the load.
function(kestrova_plugin name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()
