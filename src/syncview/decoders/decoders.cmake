# What the rectangle decoders need beyond the core's decoder library: the
# JPEG and LZO libraries, and (with ZANTRO_FUZZ, clang only) the fuzz targets.
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SV_LZO REQUIRED IMPORTED_TARGET lzo2)

option(ZANTRO_FUZZ "Build the decoder fuzz targets (needs clang with libFuzzer)" OFF)

target_link_libraries(syncview_decoders PUBLIC JPEG::JPEG PkgConfig::SV_LZO)

if(ZANTRO_FUZZ)
  set(_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(syncview_decoders PRIVATE ${_fuzz_flags})
  target_compile_options(syncview_rdr PRIVATE ${_fuzz_flags})
  target_link_options(syncview_decoders PUBLIC -fsanitize=address,undefined)
  add_subdirectory(${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
endif()
