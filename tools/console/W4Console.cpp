// A line-based console for people: starts the service with pipes, prints
// every frame it sends as one line, and sends every line typed as one frame.
//
//   TalvoSoftphoneConsole [path to TalvoSoftphoneService]
//
// End of input (Ctrl-D) closes the service's input, which stops it.

#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "W4ServiceClient.h"

namespace {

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
        std::cerr << "cannot start " << service << std::endl;
        return 1;
    }
    std::mutex printing;
    std::thread reader([&] {
        while (auto frame = client.receive(std::chrono::hours(24 * 365))) {
            std::lock_guard<std::mutex> lock(printing);
            std::cout << oneLine(*frame) << std::endl;
        }
    });
    std::thread errors([&] {
        while (auto frame = client.receiveError(std::chrono::hours(24 * 365))) {
            std::lock_guard<std::mutex> lock(printing);
            std::cerr << "exit notice: " << *frame << std::endl;
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (!client.send(line)) {
            std::cerr << "the service has closed its input" << std::endl;
            break;
        }
    }
    client.closeInput();
    reader.join();
    errors.join();
    const int status = client.wait(std::chrono::seconds(30));
    std::cerr << "service exited with status " << status << std::endl;
    return status == 0 ? 0 : 1;
}
