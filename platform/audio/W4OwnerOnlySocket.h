#pragma once

namespace W4 {

// A listening local stream socket at path that only this user can reach: an
// existing entry is replaced only when it is a stale socket of our own. The
// descriptor (close-on-exec), or -1 when the path is too long, taken by
// anything else, or cannot be bound.
int listenOnOwnerOnlySocket(const char* path);

} // namespace W4
