#pragma once

// The service with the engine "pjsip" over its pipes, an account of it
// registered with a sipp registrar, and the calls' states as the client sees
// them.

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "W4FakeEngineService.h"
#include "W4ServiceFixture.h"
#include "W4SippPeer.h"

namespace W4Test {

struct CallService : ServiceProcess {
    // trustStore: the PEM file of the CAs the service trusts, when given.
    explicit CallService(const std::string& trustStore = std::string(),
                         std::map<std::string, std::string> environment = {})
        : ServiceProcess(serviceBinary(), withDomains(trustStore, environment)) {
        auto frame = client.receive(std::chrono::seconds(20));
        ready = frame ? *frame : "<nothing>";
    }

    static std::map<std::string, std::string> withDomains(const std::string& trustStore,
                                                          std::map<std::string, std::string> environment) {
        environment["W4_SOFTPHONE_ALLOWED_DOMAINS"] = "127.0.0.1";
        if (!trustStore.empty())
            environment["SSL_CERT_FILE"] = trustStore;
        return environment;
    }

    std::string request(const std::string& objectId, const std::string& attrName, const std::string& verb,
                        const std::string& argsJson = std::string()) {
        return call(std::to_string(++nextId), objectId, attrName, verb, argsJson);
    }
    std::string get(const std::string& objectId, const std::string& attrName) {
        return FakeEngineService::responseOf(request(objectId, attrName, "get"));
    }
    std::string post(const std::string& objectId, const std::string& attrName,
                     const std::string& argsJson = std::string()) {
        return FakeEngineService::responseOf(request(objectId, attrName, "post", argsJson));
    }

    std::string phone(const std::string& contextId = "c1") {
        return FakeEngineService::unquoted(
            post("softphone", "createPhone",
                 R"({"contextId":")" + contextId + R"(","engine":"pjsip","version":"1.4090.0"})"));
    }

    // A registered account of the phone at the registrar's address, or "".
    std::string registeredAccount(const std::string& phoneId, const std::string& username,
                                  const std::string& registrar, const std::string& protocol = "udp") {
        const std::string account = FakeEngineService::unquoted(
            post(phoneId, "account",
                 R"({"username":")" + username + R"(","password":"secret","domain":")" + registrar +
                     R"(","protocol":")" + protocol + "\"}"));
        if (account.empty() || account == "null" || post(account, "register") != "true" ||
            !waitState(account, "registered"))
            return "";
        return account;
    }

    // Waits for the object's next "stateChanged" event with that state.
    bool waitState(const std::string& objectId, const std::string& state,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const std::string event = R"({"event":{"data":[")" + state + R"("],"name":"stateChanged","objectId":")" +
                                  objectId + R"("}})";
        return waitEvent(event, timeout) == event;
    }

    // The states of the object's "stateChanged" events received so far, in
    // order; they are forgotten.
    std::vector<std::string> statesOf(const std::string& objectId) {
        get(objectId, "state"); // after every event raised before
        std::vector<std::string> states;
        const std::regex changed(R"re(\{"event":\{"data":\["([a-z ]+)"\],"name":"stateChanged","objectId":")re" +
                                 objectId + "\"\\}\\}");
        for (auto it = events.begin(); it != events.end();) {
            std::smatch match;
            if (std::regex_match(*it, match, changed)) {
                states.push_back(match[1]);
                it = events.erase(it);
            } else {
                ++it;
            }
        }
        return states;
    }

    std::string logText() {
        const std::string logs = (dir / "logs").string();
        return commandOutput("find '" + logs + "' -type f ! -name '*.gz' -exec cat {} + 2>/dev/null");
    }

    std::string ready;
    int nextId = 0;
};

// A registrar for the service's accounts: sipp answering every REGISTER
// with 200, until the test ends.
inline bool startRegistrar(SippPeer& registrar) {
    SippRun run;
    run.scenario = "registrar.xml";
    run.calls = 0;
    run.timeoutSeconds = 0;
    return registrar.start(run);
}

} // namespace W4Test
