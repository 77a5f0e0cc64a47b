#pragma once

// pjsua from the same pjproject tree as the service, built once per build
// directory by build-pjsua.sh: the anchor of the benchmarks.

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

namespace W4Bench {

// The binary's path; empty when it cannot be built.
inline std::string pjsuaBinary() {
    const std::string binary = std::string(W4_BENCH_BUILD_DIR) + "/pjsua-" +
                               boost::filesystem::path(W4_PJPROJECT_ROOT).filename().string();
    const std::string build = std::string("bash '") + W4_BENCH_SOURCE_DIR + "/build-pjsua.sh' '" +
                              W4_PJPROJECT_ROOT + "' '" + binary + "'";
    return std::system(build.c_str()) == 0 ? binary : std::string();
}

} // namespace W4Bench
