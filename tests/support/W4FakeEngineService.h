#pragma once

// The test build of the service with its fake engine, driven over its pipes:
// the engine's record file and control socket, and short forms of requests.

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "W4ServiceFixture.h"

namespace W4Test {

// Sends one line to a local socket (retrying the connection while the server
// starts) and returns its one-line reply.
inline std::string socketCommand(const std::string& path, const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    for (int i = 0; i < 200 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string line = command + "\n";
    std::string reply;
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            reply += c;
    }
    ::close(fd);
    return reply;
}

struct FakeEngineService : ServiceProcess {
    explicit FakeEngineService(std::map<std::string, std::string> environment = {})
        : ServiceProcess(fakeEngineServiceBinary(), withEngine(environment)) {
        auto ready = client.receive(std::chrono::seconds(20));
        EXPECT_EQ(R"({"event":{"data":["1.4090.0"],"name":"ready","objectId":"softphone"}})",
                  ready ? *ready : "<nothing>");
    }

    static std::map<std::string, std::string> withEngine(std::map<std::string, std::string> environment) {
        environment["W4_FAKE_ENGINE_RECORD"] = "../engine.txt";
        environment["W4_FAKE_ENGINE_CONTROL"] = "../engine.sock";
        return environment;
    }

    // One command line to the fake engine; its one-line reply.
    std::string control(const std::string& command) {
        return socketCommand((dir / "engine.sock").string(), command);
    }

    // Every operation the engine was asked for, a line each.
    std::string record() { return readFile(dir / "engine.txt"); }

    // The whole answer frame of a request.
    std::string request(const std::string& objectId, const std::string& attrName, const std::string& verb,
                        const std::string& argsJson = std::string()) {
        lastId = std::to_string(++nextId);
        return call(lastId, objectId, attrName, verb, argsJson);
    }

    // The "response" part of an answer, or a marker holding the whole frame.
    std::string get(const std::string& objectId, const std::string& attrName) {
        return responseOf(request(objectId, attrName, "get"));
    }
    std::string post(const std::string& objectId, const std::string& attrName,
                     const std::string& argsJson = std::string()) {
        return responseOf(request(objectId, attrName, "post", argsJson));
    }

    // The error frame of the last request, when it failed with that text.
    std::string errorFrame(const std::string& text) const {
        return R"({"error":")" + text + R"(","hostId":"h","id":")" + lastId + "\"}";
    }

    static std::string responseOf(const std::string& answer) {
        std::smatch match;
        if (std::regex_match(answer, match, std::regex(R"(\{"hostId":"h","id":"[^"]*","response":(.*)\})")))
            return match[1];
        return "<not a response: " + answer + ">";
    }

    // The object ids of a JSON array of ids.
    static std::vector<std::string> idsOf(const std::string& list) {
        std::vector<std::string> ids;
        const std::regex id("\"([^\"]+)\"");
        for (std::sregex_iterator it(list.begin(), list.end(), id), end; it != end; ++it)
            ids.push_back((*it)[1]);
        return ids;
    }

    static std::string unquoted(const std::string& text) {
        return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
    }

    int nextId = 0;
    std::string lastId;
};

} // namespace W4Test
