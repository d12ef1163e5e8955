# LORIVAN_FUZZ: the store's libFuzzer targets (tests/fuzz) under AddressSanitizer and
# UndefinedBehaviorSanitizer. Needs clang (scripts/fuzz.sh configures a separate build
# folder with it). Everything is compiled with fuzzer coverage, so the store code the
# targets reach is instrumented; only the targets themselves link libFuzzer's main.
option(LORIVAN_FUZZ "Build the libFuzzer targets of the store (clang only)" OFF)

if(LORIVAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LORIVAN_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  set(LORIVAN_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${LORIVAN_FUZZ_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()
