#pragma once

// Zip archives through the external "zip" and "unzip" tools. Each call blocks
// until the tool has ended, within the tool's time limit, and reports failure
// as false with an ERROR line. The tools run as the program runner runs
// every program: reading nothing of ours and unable to prompt.

#include <cstdint>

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
// once. No file written may grow beyond largestFile bytes: unzip is stopped
// at the first write past it. On failure folder may hold part of the content.
bool extract(const boost::filesystem::path& package, const boost::filesystem::path& folder, uint64_t largestFile);
bool extract(const boost::filesystem::path& package, const boost::filesystem::path& folder);

// Counts the bytes of every member's data as unzip extracts it ("unzip -p":
// a file's content, a link's target), writing nothing. Reading stops once
// more than limit bytes came; size is then above limit. False when unzip
// cannot read the archive.
bool contentSize(const boost::filesystem::path& package, uint64_t limit, uint64_t& size);

// Writes the "unzip -l" listing of package into the file target, replacing
// its content. The file exists afterwards even when listing fails. A target
// that is a symbolic link is refused, never followed. The listing begins with
// the archive's comment, text that the package chooses: a check of what a
// package holds reads listMembers instead.
bool listContent(const boost::filesystem::path& package, const boost::filesystem::path& target);

// Writes the member table of package, as "unzip -Z -T" prints it (no archive
// comment, one line per member of the central directory), into the file
// target, in the same way as listContent.
bool listMembers(const boost::filesystem::path& package, const boost::filesystem::path& target);

} // namespace Compression
} // namespace W4
