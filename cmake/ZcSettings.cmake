# Compiler settings shared by every target of ours, linked PRIVATE.
option(ZC_WERROR "Treat warnings as errors" ON)
option(ZC_SANITIZE "AddressSanitizer + UndefinedBehaviorSanitizer" OFF)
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
if(ZC_FUZZ)
  target_compile_options(zc_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zc_settings INTERFACE -fsanitize=address,undefined)
endif()
