#pragma once

// The test build of the service with its fake engine, driven over its pipes:
// short forms of the requests, the fake engine's control socket and record,
// and the events of one object in order.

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

struct Softphone : ServiceProcess {
    // Accounts may use the domain 127.0.0.1.
    explicit Softphone(std::map<std::string, std::string> environment = {})
        : ServiceProcess(fakeEngineServiceBinary(), withEngine(environment)) {
        auto ready = client.receive(std::chrono::seconds(20));
        EXPECT_EQ(R"({"event":{"data":["1.4090.0"],"name":"ready","objectId":"softphone"}})",
                  ready ? *ready : "<nothing>");
    }

    static std::map<std::string, std::string> withEngine(std::map<std::string, std::string> environment) {
        environment["W4_FAKE_ENGINE_RECORD"] = "../engine.txt";
        environment["W4_FAKE_ENGINE_CONTROL"] = "../engine.sock";
        environment["W4_SOFTPHONE_ALLOWED_DOMAINS"] = "127.0.0.1";
        return environment;
    }

    // One command line to the fake engine; its one-line reply.
    std::string control(const std::string& command) {
        const std::string path = (dir / "engine.sock").string();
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

    // Raises an engine report and waits until the service has handled it.
    void report(const std::string& command) {
        EXPECT_EQ("ok", control(command)) << command;
        sync();
    }

    // Returns once the main event loop has run the work queued before.
    void sync() {
        if (!firstPhone.empty())
            get(firstPhone, "state");
    }

    std::string record() { return readFile(dir / "engine.txt"); }

    // The lines the engine recorded since the last call.
    std::string newRecord() {
        const std::string all = record();
        const std::string fresh = all.substr(std::min(seen, all.size()));
        seen = all.size();
        return fresh;
    }

    // Waits until the record holds the line; false when it never does.
    bool waitRecord(const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (("\n" + record()).find("\n" + line + "\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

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

    std::string phone(const std::string& contextId) {
        const std::string id =
            unquoted(post("softphone", "createPhone",
                          R"({"contextId":")" + contextId + R"(","engine":"counterpath","version":"1.4090.0"})"));
        if (firstPhone.empty())
            firstPhone = id;
        return id;
    }

    static std::string accountOptions(const std::string& username, const std::string& more = std::string()) {
        return R"({"username":")" + username + R"(","password":"secret","domain":"127.0.0.1","protocol":"udp")" + more +
               "}";
    }

    // A new account's object id.
    std::string account(const std::string& phoneId, const std::string& username) {
        return unquoted(post(phoneId, "account", accountOptions(username)));
    }

    // Registers the account and reports it registered through the registrar.
    void registerAccount(const std::string& accountId, int engineId, const std::string& registrar = Registrar) {
        EXPECT_EQ("true", post(accountId, "register"));
        report("registered " + std::to_string(engineId) + " " + registrar);
        EXPECT_EQ(R"("registered")", get(accountId, "state"));
        eventsOf(accountId);
    }

    // The next event of the object, waiting for it; "<no event>" when none comes.
    std::string nextEvent(const std::string& objectId) {
        const std::string tag = R"("objectId":")" + objectId + "\"";
        for (auto it = events.begin(); it != events.end(); ++it)
            if (it->find(tag) != std::string::npos) {
                const std::string found = *it;
                events.erase(it);
                return found;
            }
        return waitEvent(tag);
    }

    // The events of the object that arrived up to now, in order, and forgets them.
    std::vector<std::string> eventsOf(const std::string& objectId) {
        get(objectId, "state"); // runs on the main event loop, after every event raised before
        const std::string tag = R"("objectId":")" + objectId + "\"";
        std::vector<std::string> found;
        for (auto it = events.begin(); it != events.end();) {
            if (it->find(tag) != std::string::npos) {
                found.push_back(*it);
                it = events.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    }

    static std::string event(const std::string& objectId, const std::string& name, const std::string& data) {
        return R"({"event":{"data":)" + data + R"(,"name":")" + name + R"(","objectId":")" + objectId + "\"}}";
    }

    static std::string responseOf(const std::string& answer) {
        std::smatch match;
        if (std::regex_match(answer, match, std::regex(R"(\{"hostId":"h","id":"[^"]*","response":(.*)\})")))
            return match[1];
        return "<not a response: " + answer + ">";
    }

    static std::string unquoted(const std::string& text) {
        return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
    }

    static std::string error(const std::string& what, const std::string& details = std::string()) {
        return R"({"details":")" + details + R"(","what":")" + what + "\"}";
    }

    static constexpr const char* Registrar = "127.0.0.1:5060";

    int nextId = 0;
    std::string lastId;
    std::string firstPhone;
    size_t seen = 0;
};

} // namespace W4Test
