# Every third-party library comes from a Debian package; each becomes an imported target here
# and is linked only by the component that wraps it.
find_package(PkgConfig REQUIRED)

pkg_check_modules(OSIP2 REQUIRED IMPORTED_TARGET libosip2)
pkg_check_modules(ORTP REQUIRED IMPORTED_TARGET ortp)
pkg_check_modules(BCTOOLBOX REQUIRED IMPORTED_TARGET bctoolbox)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswresample)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)

pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)

if(NOT ORVIK_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  find_package(benchmark REQUIRED)
endif()
