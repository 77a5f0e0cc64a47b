# pjproject from the prefix that scripts/build-pjproject.sh fills
# (PJPROJECT_ROOT names it), as the interface target pjproject.
find_package(PkgConfig REQUIRED)
set(PJPROJECT_ROOT "" CACHE PATH "Prefix of the pjproject build")
if(PJPROJECT_ROOT)
  set(ENV{PKG_CONFIG_PATH} "${PJPROJECT_ROOT}/lib/pkgconfig")
endif()
# pkg_check_modules keeps its answer in the cache and would not look again
# when PJPROJECT_ROOT names another prefix (a rebuilt pjproject): look every
# time, and check that the answer is the prefix asked for.
unset(__pkg_config_checked_PJPROJECT CACHE)
pkg_check_modules(PJPROJECT libpjproject)
if(NOT PJPROJECT_FOUND)
  message(FATAL_ERROR "pjproject was not found: run scripts/setup.sh and pass -DPJPROJECT_ROOT=<prefix>")
endif()
if(PJPROJECT_ROOT)
  get_filename_component(_w4_pj_wanted "${PJPROJECT_ROOT}" REALPATH)
  get_filename_component(_w4_pj_found "${PJPROJECT_PREFIX}" REALPATH)
  if(NOT _w4_pj_wanted STREQUAL _w4_pj_found)
    message(FATAL_ERROR "pjproject was found in ${PJPROJECT_PREFIX}, not in PJPROJECT_ROOT ${PJPROJECT_ROOT}")
  endif()
endif()
message(STATUS "pjproject: ${PJPROJECT_PREFIX}")
# pjproject is built as static libraries: link with its private libraries too.
add_library(pjproject INTERFACE)
target_compile_options(pjproject INTERFACE ${PJPROJECT_STATIC_CFLAGS})
target_link_libraries(pjproject INTERFACE ${PJPROJECT_STATIC_LDFLAGS})
