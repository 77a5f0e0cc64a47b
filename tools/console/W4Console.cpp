// A line-based console for people: starts the service with pipes, prints
// every frame it sends as one line, and sends every line typed as one frame.
//
//   TalvoSoftphoneConsole [path to TalvoSoftphoneService]
//
// End of input (Ctrl-D) closes the service's input, which stops it; so does
// the first Ctrl-C, which does not reach the service (it runs in a process
// group of its own); a second Ctrl-C kills the service's group at once. When
// the service ends by itself the console says how at once and ends too.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "W4ConsoleErrorStream.h"
#include "W4ConsoleInput.h"
#include "W4ServiceClient.h"

namespace {

// The longest JSON text one frame carries; the service stops on a longer one.
constexpr size_t MaxFrameLength = 4095;

// A line a terminal passes whole: its line buffer holds 4095 bytes besides
// the line break and drops what is typed past them, so a line of 4095 bytes
// read from a terminal may have been cut.
constexpr size_t MaxTerminalLineLength = 4094;

const char Usage[] =
    "usage: TalvoSoftphoneConsole [SERVICE]\n"
    "\n"
    "Starts SERVICE (by default TalvoSoftphoneService beside this program) in the\n"
    "current directory, where the service makes a session directory named after\n"
    "its process id when TLS or a download needs one, and removes it when it ends\n"
    "cleanly. Prints every frame the service sends as one line and sends every\n"
    "line typed as one frame (at most 4095 bytes; 4094 at a terminal).\n"
    "\n"
    "Ctrl-D closes the service's input, which stops it cleanly; so does the first\n"
    "Ctrl-C. A second Ctrl-C kills the service, and what it started, at once.\n"
    "The console ends with the service: code 0 when it exited with code 0,\n"
    "else 1.\n";

// The service's process group, killed by a second Ctrl-C; 0 once it ended.
std::atomic<pid_t> serviceGroup{0};
// Set once the service has been asked to stop (end of input or Ctrl-C).
std::atomic<bool> stopAsked{false};
// Written by the first Ctrl-C, to wake the reading of input.
int wakeWrite = -1;

void onInterrupt(int) {
    const int saved = errno;
    if (stopAsked.exchange(true)) {
        const pid_t group = serviceGroup.load();
        if (group > 0)
            ::kill(-group, SIGKILL);
    } else {
        ssize_t ignored = ::write(wakeWrite, "!", 1);
        (void)ignored;
    }
    errno = saved;
}

std::string defaultService(const char* self) {
    std::string path(self);
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/TalvoSoftphoneService";
}

// Frames are JSON; a line break inside one would split the line.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << Usage;
        return 0;
    }
    if (argc > 2 || (argc > 1 && argv[1][0] == '-')) {
        std::cerr << "TalvoSoftphoneConsole: unexpected argument " << argv[argc > 2 ? 2 : 1] << "\n\n" << Usage;
        return 2;
    }
    const std::string service = argc > 1 ? argv[1] : defaultService(argv[0]);
    // A closed standard input is an empty one; left closed, the wake pipe
    // would take its place and be read as the person's input.
    const bool inputClosed = ::fcntl(0, F_GETFD) == -1 && errno == EBADF;
    int wake[2];
    if ((inputClosed && ::open("/dev/null", O_RDONLY) != 0) || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "the console could not start: " << std::strerror(errno) << std::endl;
        return 1;
    }
    wakeWrite = wake[1];
    // Before the start, so that no Ctrl-C ends the console abruptly; the
    // service gets the default action back when it is executed.
    struct sigaction interrupt {};
    interrupt.sa_handler = onInterrupt;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &interrupt, nullptr);
    W4::Tools::ServiceClient client;
    client.setOwnProcessGroup(true);
    if (!client.start(service)) {
        std::cerr << "the service could not be started: " << service << ": " << client.startError() << std::endl;
        return 1;
    }
    serviceGroup = client.pid();
    std::mutex printing;
    // Set once the console's own input has ended: the service's end is then
    // expected and main returns after the threads are done.
    std::atomic<bool> inputEnded{false};
    std::atomic<bool> errorsEnded{false};
    std::atomic<int> status{-1};
    std::thread errors([&] {
        W4::Tools::ConsoleErrorStream stream;
        for (;;) {
            const std::string bytes = client.readErrorSome(std::chrono::hours(24));
            std::lock_guard<std::mutex> lock(printing);
            for (const auto& item : stream.take(bytes))
                std::cerr << (item.isFrame ? "exit notice: " : "service: ") << oneLine(item.text) << std::endl;
            if (bytes.empty() && client.errorEnded()) {
                const std::string rest = stream.rest();
                if (!rest.empty())
                    std::cerr << "service: " << oneLine(rest) << std::endl;
                break;
            }
        }
        errorsEnded = true;
    });
    // Prints the frames, then says how the service ended as soon as it closes
    // its output: at once when it dies by itself while the person may still
    // be typing, and then ends the console too.
    std::thread reader([&] {
        while (auto frame = client.receive(std::chrono::hours(24 * 365))) {
            std::lock_guard<std::mutex> lock(printing);
            std::cout << oneLine(*frame) << std::endl;
        }
        status = client.wait(std::chrono::seconds(30));
        if (status != -1)
            serviceGroup = 0;
        for (int i = 0; i < 100 && !errorsEnded; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        {
            std::lock_guard<std::mutex> lock(printing);
            if (status == -1)
                std::cerr << "the service closed its output but did not end within 30 s" << std::endl;
            else
                std::cerr << "the service " << (WIFSIGNALED(client.waitStatus()) ? "was " : "")
                          << W4::Tools::ServiceClient::exitText(client.waitStatus()) << std::endl;
        }
        if (!inputEnded) {
            std::cout.flush();
            std::cerr.flush();
            std::_Exit(status == 0 ? 0 : 1);
        }
    });
    const bool terminal = ::isatty(0) == 1;
    const size_t lineLimit = terminal ? MaxTerminalLineLength : MaxFrameLength;
    W4::Tools::ConsoleInput input(0, wake[0], lineLimit);
    for (;;) {
        const auto result = input.next();
        if (result == W4::Tools::ConsoleInput::Result::Woken) {
            std::lock_guard<std::mutex> lock(printing);
            std::cerr << "stopping the service (Ctrl-C again kills it at once)" << std::endl;
            break;
        }
        if (result == W4::Tools::ConsoleInput::Result::End) {
            stopAsked = true;
            break;
        }
        const std::string& line = input.line();
        if (line.find_first_not_of(" \t\r") == std::string::npos && input.lineLength() == line.size())
            continue;
        if (input.lineLength() > lineLimit) {
            std::lock_guard<std::mutex> lock(printing);
            if (terminal && input.lineLength() <= MaxFrameLength)
                std::cerr << "line not sent: it has " << input.lineLength()
                          << " bytes or more (a terminal cuts longer lines to that); a line typed at a terminal "
                             "holds at most "
                          << MaxTerminalLineLength << std::endl;
            else
                std::cerr << "line not sent: it has " << input.lineLength() << " bytes, a frame holds at most "
                          << MaxFrameLength << std::endl;
            continue;
        }
        if (!client.send(line)) {
            std::lock_guard<std::mutex> lock(printing);
            std::cerr << "the service has closed its input" << std::endl;
            break;
        }
    }
    stopAsked = true;
    inputEnded = true;
    client.closeInput();
    reader.join();
    const int code = status == 0 ? 0 : 1;
    // A program the service started may still hold its standard error open:
    // the console does not wait for that.
    for (int i = 0; i < 200 && !errorsEnded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!errorsEnded) {
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(code);
    }
    errors.join();
    return code;
}
