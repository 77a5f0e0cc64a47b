#pragma once

// Runs a build of the service under a fresh working directory, HOME and log
// directory, and talks to it over its pipes.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "W4ServiceClient.h"
#include "W4TestSupport.h"

namespace W4Test {

inline std::string serviceBinary() {
    return std::string(W4_TEST_BIN_DIR) + "/TalvoSoftphoneService";
}

inline std::string fakeEngineServiceBinary() {
    return std::string(W4_TEST_BUILD_DIR) + "/tests/TalvoSoftphoneServiceFakeEngine";
}

// {"hostId":"h","id":<id>,"request":{"args":<args>,"attrName":..,"objectId":..,"verb":..}}
inline std::string request(const std::string& id, const std::string& objectId, const std::string& attrName,
                           const std::string& verb, const std::string& argsJson = std::string()) {
    std::string inner = "{";
    if (!argsJson.empty())
        inner += "\"args\":" + argsJson + ",";
    inner += "\"attrName\":\"" + attrName + "\",\"objectId\":\"" + objectId + "\",\"verb\":\"" + verb + "\"}";
    return "{\"hostId\":\"h\",\"id\":\"" + id + "\",\"request\":" + inner + "}";
}

// What a service of the tests runs with: HOME, logs and an empty trust store
// in dir, a fixed session identifier and bin directory.
inline std::map<std::string, std::string> serviceEnvironment(const TempDir& dir) {
    writeFile(dir / "empty-trust-store.pem", "");
    return {
        {"HOME", dir.str()},
        {"XDG_DATA_HOME", ""},
        {"W4_SOFTPHONE_LOG_DIR", (dir / "logs").string()},
        {"SSL_CERT_FILE", (dir / "empty-trust-store.pem").string()},
        {"__W4_SOFTPHONE_IDENTIFIER", "session"},
        {"__W4_PRODUCT_BIN_DIR", (dir / "bin").string()},
    };
}

class ServiceProcess {
public:
    explicit ServiceProcess(const std::string& binary = serviceBinary(),
                            std::map<std::string, std::string> environment = {}) {
        boost::filesystem::create_directories(dir / "work");
        std::map<std::string, std::string> base = serviceEnvironment(dir);
        for (const auto& entry : environment)
            base[entry.first] = entry.second;
        started = client.start(binary, base, (dir / "work").string());
    }

    // Sends one request frame and returns the answer frame with that id;
    // events that arrive meanwhile are kept in events.
    std::string call(const std::string& id, const std::string& objectId, const std::string& attrName,
                     const std::string& verb, const std::string& argsJson = std::string()) {
        client.send(request(id, objectId, attrName, verb, argsJson));
        return answer(id);
    }

    std::string answer(const std::string& id) {
        const std::string tag = "\"id\":\"" + id + "\"";
        while (auto frame = client.receive(std::chrono::seconds(20))) {
            if (frame->rfind("{\"event\":", 0) == 0)
                events.push_back(*frame);
            else if (frame->find(tag) != std::string::npos)
                return *frame;
            else
                others.push_back(*frame);
        }
        return "<no answer>";
    }

    // The next event whose text holds needle, waiting up to timeout.
    std::string waitEvent(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        for (auto it = events.begin(); it != events.end(); ++it)
            if (it->find(needle) != std::string::npos) {
                std::string found = *it;
                events.erase(it);
                return found;
            }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto frame = client.receive(left);
            if (!frame)
                break;
            if (frame->find(needle) != std::string::npos)
                return *frame;
            events.push_back(*frame);
        }
        return "<no event>";
    }

    // Closes the service's input and waits for its exit status.
    int stop() {
        client.closeInput();
        return client.wait(std::chrono::seconds(30));
    }

    TempDir dir;
    W4::Tools::ServiceClient client;
    bool started = false;
    std::vector<std::string> events;
    std::vector<std::string> others;
};

} // namespace W4Test
