# Sanitized and fuzzing builds.
#
# KESTROVA_SANITIZE lists the sanitizers every target is built with, e.g. "address,undefined"
# (what `scripts/test --sanitize` uses, with GCC). Any finding ends the program: undefined
# behaviour is not reported and then carried on from, so a test that meets it fails.
#
# KESTROVA_FUZZ builds the libFuzzer targets of tests/fuzz. It needs clang; every library is
# then compiled with coverage instrumentation for the fuzzer and with address and
# undefined-behaviour sanitizers unless KESTROVA_SANITIZE names others. The normal build makes
# such a build of its own (in <build>/fuzz) when its fuzz tests run.
set(KESTROVA_SANITIZE "" CACHE STRING "Sanitizers every target is built with, e.g. address,undefined")
option(KESTROVA_FUZZ "Build the libFuzzer targets of tests/fuzz (clang only)" OFF)

if(KESTROVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KESTROVA_FUZZ needs clang's libFuzzer: configure with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT KESTROVA_SANITIZE)
    set(KESTROVA_SANITIZE address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Boost's assertions stay on and call tests/fuzz/boost_assert_handler.cpp, linked into every
  # fuzz target, which aborts on all of them but one known to be false.
  add_compile_definitions(BOOST_ENABLE_ASSERT_HANDLER)
endif()

if(KESTROVA_SANITIZE)
  add_compile_options(-fsanitize=${KESTROVA_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KESTROVA_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT KESTROVA_FUZZ)
    # Clang links its sanitizer runtime into executables only; the plug-ins, linked with
    # --no-undefined, need the shared runtime, found beside the compiler's own libraries.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE kestrova_sanitizer_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_compile_options(-shared-libsan)
    add_link_options(-shared-libsan -Wl,-rpath,${kestrova_sanitizer_runtime_dir})
  endif()
endif()
