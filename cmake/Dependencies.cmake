# Libraries from the system, and pjproject from the cache that
# scripts/build-pjproject.sh fills (PJPROJECT_ROOT names its prefix).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system filesystem thread date_time)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)

set(PJPROJECT_ROOT "" CACHE PATH "Prefix of the pjproject build")
if(PJPROJECT_ROOT)
  set(ENV{PKG_CONFIG_PATH} "${PJPROJECT_ROOT}/lib/pkgconfig")
endif()
pkg_check_modules(PJPROJECT libpjproject)
if(NOT PJPROJECT_FOUND AND NOT W4_FUZZ)
  message(FATAL_ERROR "pjproject was not found: run scripts/setup.sh and pass -DPJPROJECT_ROOT=<prefix>")
endif()
# pjproject is built as static libraries: link with its private libraries too.
add_library(pjproject INTERFACE)
target_compile_options(pjproject INTERFACE ${PJPROJECT_STATIC_CFLAGS})
target_link_libraries(pjproject INTERFACE ${PJPROJECT_STATIC_LDFLAGS})
