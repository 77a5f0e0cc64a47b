#pragma once

// Zip archives through the external "zip" and "unzip" tools. Each call blocks
// until the tool has ended and reports failure as false with an ERROR line.

#include <boost/filesystem/path.hpp>

namespace W4 {
namespace Compression {

// Zips the folder source with everything beneath it into the archive target;
// the members begin with the folder's own name.
bool pack(const boost::filesystem::path& source, const boost::filesystem::path& target);

// Extracts package into target (created when missing; existing files are
// overwritten). The archive is first extracted into a private temporary
// folder, so a failed extraction leaves target untouched.
bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target);

// Extracts package straight into folder, which the caller made for it
// (empty and private): nothing is copied, so the content takes its space
// once. On failure folder may hold part of the content.
bool extract(const boost::filesystem::path& package, const boost::filesystem::path& folder);

// Writes the "unzip -l" listing of package into the file target, replacing
// its content. The file exists afterwards even when listing fails. A target
// that is a symbolic link is refused, never followed.
bool listContent(const boost::filesystem::path& package, const boost::filesystem::path& target);

} // namespace Compression
} // namespace W4
