# Compiler settings shared by every target of ours, linked PRIVATE.
# Warnings are errors in a git checkout built under CI, or when asked for
# (-DZC_WERROR=ON, as scripts/test does); never by default for someone who
# builds a release with a compiler newer or older than ours.
set(ZC_WERROR_DEFAULT OFF)
if(DEFINED ENV{CI} AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  set(ZC_WERROR_DEFAULT ON)
endif()
option(ZC_WERROR "Treat warnings as errors" ${ZC_WERROR_DEFAULT})
option(ZC_SANITIZE "AddressSanitizer + UndefinedBehaviorSanitizer" OFF)
option(ZC_TSAN "ThreadSanitizer (the parse-ahead queue and the console reader run on threads)" OFF)
if(ZC_TSAN AND (ZC_SANITIZE OR ZC_FUZZ))
  message(FATAL_ERROR "ZC_TSAN cannot be combined with ZC_SANITIZE or ZC_FUZZ")
endif()
option(ZC_FUZZ "libFuzzer targets (clang), with ASan + UBSan everywhere" OFF)

add_library(zc_settings INTERFACE)
target_compile_features(zc_settings INTERFACE cxx_std_20)
target_compile_options(zc_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference
  $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op>
  $<$<BOOL:${ZC_WERROR}>:-Werror>)
target_compile_definitions(zc_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(ZC_SANITIZE)
  target_compile_options(zc_settings INTERFACE -fsanitize=address,undefined
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zc_settings INTERFACE -fsanitize=address,undefined)
endif()
if(ZC_TSAN)
  target_compile_options(zc_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zc_settings INTERFACE -fsanitize=thread)
endif()
if(ZC_FUZZ)
  target_compile_options(zc_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zc_settings INTERFACE -fsanitize=address,undefined)
endif()
