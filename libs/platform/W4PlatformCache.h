#pragma once

#include <functional>

#include <boost/filesystem/path.hpp>

namespace W4 {
namespace Platform {

// Fills slot with compute() when it is empty and returns it. The directory
// functions keep their values this way; an empty value is computed again.
const boost::filesystem::path& cached(boost::filesystem::path& slot,
                                      const std::function<boost::filesystem::path()>& compute);

} // namespace Platform
} // namespace W4
