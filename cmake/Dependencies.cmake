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

include(${CMAKE_CURRENT_LIST_DIR}/Pjproject.cmake)
