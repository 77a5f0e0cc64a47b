#pragma once

#include <string>

#include "W4AppStream.h"

namespace W4 {

// The exit notice: one frame on the service's standard error naming the
// installed version to switch to. Creating it takes standard error over:
// descriptor 2 points at /dev/null and only notices reach the starter.
class ExitSignal {
public:
    ExitSignal();
    Stream::Result send(const std::string& data);

private:
    Sync::AppStream::In m_writer;
};

} // namespace W4
