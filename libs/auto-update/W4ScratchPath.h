#pragma once

// Files and directories that the installer makes while it works (a download
// in the temporary directory, an unpacking beside the versions), named with
// a prefix of their own and held with a lock for as long as their owner
// lives. The lock ends with the owner's process, however it ends, so what a
// crashed owner left is told apart from what a live one (in this process or
// another) still works on, and can be removed.

#include <string>

#include <boost/filesystem/path.hpp>

namespace W4 {
namespace AutoUpdate {

class ScratchPath {
public:
    enum Kind { File, Directory };

    // Nothing held.
    ScratchPath() = default;
    // Creates parent/<prefix><unique> as a new, owner-only file or
    // directory and holds its lock. It is made as parent/.<prefix><unique>
    // and renamed once locked, so a sweep never finds it unlocked under a
    // name it takes. Empty when it cannot be made.
    static ScratchPath create(const boost::filesystem::path& parent, const std::string& prefix, Kind kind);

    ScratchPath(ScratchPath&& other) noexcept;
    ScratchPath& operator=(ScratchPath&& other) noexcept;
    ScratchPath(const ScratchPath&) = delete;
    ScratchPath& operator=(const ScratchPath&) = delete;
    // Lets the lock go; the path itself stays where it is.
    ~ScratchPath();

    bool empty() const { return m_lock < 0; }
    const boost::filesystem::path& path() const { return m_path; }
    // Removes whatever the path now names, with all it holds, by name inside
    // its parent and without following a link; true when it is gone.
    bool remove() const;

private:
    boost::filesystem::path m_path;
    int m_lock = -1;
};

// Removes, with all it holds, every entry directly inside dir whose name
// starts with prefix, that this user owns and whose lock no process holds:
// the leftovers of an owner that ended without cleaning up; also those
// named .<prefix>... (an owner that ended while it made one) whose maker,
// the process the name gives, has ended, or that have been so for ten
// minutes. Entries of live owners, of other users and links are
// left alone; nothing is followed through a link. Answers how many were removed; errors are logged and
// skipped.
unsigned removeAbandoned(const boost::filesystem::path& dir, const std::string& prefix);

// What a sweep removes: any kind that ScratchPath makes, or regular files
// only (a directory that others write to, such as the system's temporary
// one, where a directory of that name was not made by this program).
enum Sweep { AnyKind, RegularFiles };
unsigned removeAbandoned(const boost::filesystem::path& dir, const std::string& prefix, Sweep sweep);

} // namespace AutoUpdate
} // namespace W4
