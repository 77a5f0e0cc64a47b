#pragma once

namespace W4 {
namespace Core {

// Starts the process-wide services in order and announces the service to its
// client with "ready"; returns once that event has been written.
void init();
// Stops them in the reverse order of need when the request loop has ended.
void destroy();

} // namespace Core
} // namespace W4
