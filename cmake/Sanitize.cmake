# LORIVAN_SANITIZE: every target of the build with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer. A separate build folder (scripts/test.sh --sanitize) keeps the
# normal build as it is. Every report fails: undefined behaviour is not recovered from, and
# each sanitized process writes its report into <build>/sanitizer-reports, which the test
# script checks after the run, so a report from a child process (the store, the substitute
# server) is not lost either.
option(LORIVAN_SANITIZE "Build with the address and undefined-behaviour sanitizers" OFF)

if(LORIVAN_SANITIZE)
  set(LORIVAN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${LORIVAN_SANITIZER_FLAGS})
  add_link_options(${LORIVAN_SANITIZER_FLAGS})
  set(LORIVAN_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
  set(LORIVAN_SANITIZER_ENV
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:log_exe_name=1:log_path=${LORIVAN_SANITIZER_REPORTS}/asan"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_exe_name=1:log_path=${LORIVAN_SANITIZER_REPORTS}/ubsan"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/sanitizer-leaks.supp:print_suppressions=0")
else()
  set(LORIVAN_SANITIZER_ENV "")
endif()
