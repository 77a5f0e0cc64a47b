/*
 * Builds a call's options from its direction alone, and writes the direction, the parties and the
 * registrar as one line of text for the log.
 */
#include "W4CallOptions.h"

#include "W4Log.h"

namespace W4 {
namespace Options {

Call::Call(Direction direction) : m_direction(direction) {
    W4_TRACE_ENTRY("direction = " << static_cast<uint32_t>(direction));
}

std::ostream& operator<<(std::ostream& stream, const Call& options) {
    stream << (options.m_direction == Call::Direction::Incoming ? "incoming" : "outgoing");
    stream << ", from=" << options.m_caller << ", to=" << options.m_callee;
    // A call whose registrar is not known writes no registrar part at all.
    if (!options.m_registrar_address.empty())
        stream << ", registrar=" << options.m_registrar_address;
    return stream;
}

} // namespace Options
} // namespace W4
