#pragma once

// The service with the engine "pjsip", driven over its pipes, and a
// kamailio registrar for its accounts, each in the test's own directory.

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "W4FakeEngineService.h"
#include "W4Kamailio.h"
#include "W4ServiceFixture.h"
#include "W4TestCertificates.h"

namespace W4Test {

struct PJSIPService : ServiceProcess {
    // Loopback domains are allowed unless the environment names others; the
    // trust store the session's bundle is made from is trustStore when given.
    explicit PJSIPService(const std::string& trustStore = std::string(),
                          std::map<std::string, std::string> environment = {})
        : ServiceProcess(serviceBinary(), withDefaults(trustStore, environment)) {
        auto frame = client.receive(std::chrono::seconds(20));
        ready = frame ? *frame : "<nothing>";
    }

    static std::map<std::string, std::string> withDefaults(const std::string& trustStore,
                                                           std::map<std::string, std::string> environment) {
        environment.emplace("W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1");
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
        return FakeEngineService::unquoted(post(
            "softphone", "createPhone",
            R"({"contextId":")" + contextId + R"(","engine":"pjsip","version":"1.4090.0"})"));
    }

    // A new account's object id, or "null".
    std::string account(const std::string& phoneId, const std::string& username, const std::string& password,
                        const std::string& domain, const std::string& protocol,
                        const std::string& more = std::string()) {
        return FakeEngineService::unquoted(
            post(phoneId, "account",
                 R"({"username":")" + username + R"(","password":")" + password + R"(","domain":")" + domain +
                     R"(","protocol":")" + protocol + "\"" + more + "}"));
    }

    // Waits for the account's next "stateChanged" event with that state.
    bool waitState(const std::string& accountId, const std::string& state,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const std::string event = R"({"event":{"data":[")" + state + R"("],"name":"stateChanged","objectId":")" +
                                  accountId + R"("}})";
        return waitEvent(event, timeout) == event;
    }

    // The text of every log file of the session so far.
    std::string logText() {
        const std::string logs = (dir / "logs").string();
        return commandOutput("find '" + logs + "' -type f ! -name '*.gz' -exec cat {} + 2>/dev/null; find '" + logs +
                             "' -type f -name '*.gz' -exec zcat {} + 2>/dev/null");
    }

    std::string ready;
    int nextId = 0;
};

inline const std::string Ready = R"({"event":{"data":["1.4090.0"],"name":"ready","objectId":"softphone"}})";

} // namespace W4Test
