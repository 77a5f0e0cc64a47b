#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>

namespace W4 {
namespace Test {

// A line-based control for the fake engine, so that tests can make it report
// what a real stack would (an incoming call, a registration, a device
// change). Off unless W4_FAKE_ENGINE_CONTROL names a path: the engine then
// listens there on an owner-only local socket. Each line is a command name
// and its words; the reply is one line, "ok ..." or "error ...".
class FakeEngineControl {
public:
    typedef std::function<std::string(const std::vector<std::string>& words)> Command;

    // Adds a command; the engine's parts register theirs at start.
    static void addCommand(const std::string& name, Command command);
    // Runs one command line and returns its reply.
    static std::string run(const std::string& line);
    // Starts listening when the variable is set; does nothing twice.
    static void start();
};

} // namespace Test
} // namespace W4
