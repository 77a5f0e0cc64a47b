/*
 * Runs a line-based command server on a Unix-domain stream socket and sends each line to a handler
 * that another file registered by name. addCommand fills a table that has its own mutex. start
 * runs once per process, and only when W4_FAKE_ENGINE_CONTROL is set: it binds the socket and
 * starts an accept thread that starts one detached thread per client. Handlers therefore run on
 * those threads, alongside the service's own calls.
 */
#include "W4FakeEngineControl.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace W4 {
namespace Test {

namespace {

// Function-local statics are built on first use, so an addCommand from another file's static
// initializer finds them ready.
std::mutex& commandsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, FakeEngineControl::Command>& commands() {
    static std::map<std::string, FakeEngineControl::Command> table;
    return table;
}

void serve(int client) {
    std::string line;
    char c;
    // Reads one byte at a time and answers each newline-ended line. Bytes after the last newline
    // are dropped when the peer closes, and a failed write ends the session.
    while (::read(client, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        const std::string reply = FakeEngineControl::run(line) + "\n";
        if (::write(client, reply.data(), reply.size()) < 0)
            break;
        line.clear();
    }
    ::close(client);
}

} // namespace

void FakeEngineControl::addCommand(const std::string& name, Command command) {
    std::lock_guard<std::mutex> lock(commandsMutex());
    commands()[name] = std::move(command);
}

std::string FakeEngineControl::run(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return "error empty command";
    Command command;
    {
        std::lock_guard<std::mutex> lock(commandsMutex());
        auto found = commands().find(words[0]);
        if (found == commands().end())
            return "error unknown command " + words[0];
        // The handler is copied out so the table lock is released before it runs.
        command = found->second;
    }
    try {
        return command(words);
    } catch (const std::exception& e) {
        // Errors from std::stoi, too few words or a missing engine come back as "error <message>"
        // instead of ending the client thread.
        return std::string("error ") + e.what();
    }
}

void FakeEngineControl::start() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* path = std::getenv("W4_FAKE_ENGINE_CONTROL");
        if (!path || !*path)
            return;
        int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
        ::unlink(path);
        // The umask 0077 makes bind create the socket file owner-only; the old umask is restored
        // right after. The unlink above clears a file left at the path by an earlier run.
        const mode_t previous = ::umask(0077);
        const bool bound = ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::umask(previous);
        if (!bound || ::listen(server, 4) != 0) {
            ::close(server);
            return;
        }
        std::thread([server] {
            for (;;) {
                int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                std::thread(serve, client).detach();
            }
        }).detach();
    });
}

} // namespace Test
} // namespace W4
