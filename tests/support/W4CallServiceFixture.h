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
#include "W4PJSIPServiceFixture.h"
#include "W4ServiceFixture.h"
#include "W4PeerChild.h"
#include "W4SippPeer.h"

namespace W4Test {

struct CallService : PJSIPService {
    using PJSIPService::PJSIPService;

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

    // The call object of the account's next "incomingCall" event, or "".
    std::string incomingCall(const std::string& account,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string event = waitEvent(R"("name":"incomingCall","objectId":")" + account, timeout);
        std::smatch call;
        if (std::regex_search(event, call, std::regex(R"re("data":\["(call-\d+)"\])re")))
            return call[1];
        return "";
    }

    // Whether the object's "state" property reads that state within 20 s.
    bool inState(const std::string& objectId, const std::string& state) {
        return waitFor([&] { return get(objectId, "state") == "\"" + state + "\""; }, std::chrono::seconds(20));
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
