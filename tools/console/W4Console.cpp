// A line-based console for people: starts the service with pipes, prints
// every frame it sends as one line, and sends every line typed as one frame.
//
//   TalvoSoftphoneConsole [path to TalvoSoftphoneService]
//
// End of input (Ctrl-D) closes the service's input, which stops it. When the
// service ends by itself the console says how at once and ends too.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "W4ConsoleErrorStream.h"
#include "W4ServiceClient.h"

namespace {

// The longest JSON text one frame carries; the service stops on a longer one.
constexpr size_t MaxFrameLength = 4095;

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
    const std::string service = argc > 1 ? argv[1] : defaultService(argv[0]);
    W4::Tools::ServiceClient client;
    if (!client.start(service)) {
        std::cerr << "the service could not be started: " << service << ": " << client.startError() << std::endl;
        return 1;
    }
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
        for (int i = 0; i < 100 && !errorsEnded; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        {
            std::lock_guard<std::mutex> lock(printing);
            if (status == -1)
                std::cerr << "the service closed its output but did not end within 30 s" << std::endl;
            else
                std::cerr << "the service " << W4::Tools::ServiceClient::exitText(client.waitStatus()) << std::endl;
        }
        if (!inputEnded) {
            std::cout.flush();
            std::cerr.flush();
            std::_Exit(status == 0 ? 0 : 1);
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (line.size() > MaxFrameLength) {
            std::lock_guard<std::mutex> lock(printing);
            std::cerr << "line not sent: it has " << line.size() << " bytes, a frame holds at most "
                      << MaxFrameLength << std::endl;
            continue;
        }
        if (!client.send(line)) {
            std::lock_guard<std::mutex> lock(printing);
            std::cerr << "the service has closed its input" << std::endl;
            break;
        }
    }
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
