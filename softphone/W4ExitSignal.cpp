/*
 * Writes exit notices through a writer on descriptor 2, taken at construction.
 */
#include "W4ExitSignal.h"

#include "W4Log.h"
#include "W4Platform.h"

namespace W4 {

ExitSignal::ExitSignal() : m_writer(Platform::lockDescriptor(2)) {
    W4_TRACE_ENTRY("");
}

Stream::Result ExitSignal::send(const std::string& data) {
    W4_TRACE_ENTRY("data = " << data);
    return m_writer.write(data);
}

} // namespace W4
