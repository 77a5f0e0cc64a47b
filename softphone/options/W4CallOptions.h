#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace W4 {
namespace Options {

// What a call knows about itself from its creation on: who started it, the two
// parties, the registrar it came through, and how to ask for its duration.
class Call {
public:
    enum class Direction : uint32_t { Incoming = 0, Outgoing = 1 };

    // Answers the call's current duration in seconds.
    typedef std::function<uint32_t()> DurationFunction;

    // The texts and the duration function start empty; the call manager fills them.
    explicit Call(Direction direction);

    Direction m_direction;
    std::string m_caller;
    std::string m_callee;
    std::string m_registrar_address; // may be empty
    DurationFunction m_duration;
};

// Writes "incoming" or "outgoing", ", from=<caller>", ", to=<callee>" and,
// when known, ", registrar=<address>".
std::ostream& operator<<(std::ostream& stream, const Call& options);

} // namespace Options
} // namespace W4
