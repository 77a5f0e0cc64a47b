#pragma once

// The service over its pipes with a phone of either engine ("pjsip", or
// "counterpath" with its SDK's SIP helper), for tests of the SIP stack both
// run, and the answers of a raw registrar.

#include "W4CallServiceFixture.h"
#include "W4RawSipPeer.h"

#include <map>
#include <regex>
#include <string>

namespace W4Test {

// The service with a phone of the engine; the counterpath engine's SIP
// helper answers its pid on the SDK's test control socket.
struct EngineService {
    explicit EngineService(const std::string& name)
        : engine(name),
          service(std::string(), name == "counterpath"
                                     ? std::map<std::string, std::string>{{"W4_CPSDK_CONTROL_SOCKET", "../sdk.sock"}}
                                     : std::map<std::string, std::string>{}) {
        phone = FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
    }

    // The process that runs the engine's SIP stack.
    pid_t sipProcess() {
        if (engine != "counterpath")
            return service.client.pid();
        const std::string answer = W4Test::socketCommand((service.dir / "sdk.sock").string(), "helper-pid");
        return answer.rfind("ok ", 0) == 0 ? static_cast<pid_t>(std::stol(answer.substr(3))) : -1;
    }

    // The TCP port the SIP stack listens on, or 0.
    unsigned tcpListener() {
        const std::string listening = W4Test::commandOutput("ss -Hltnp");
        std::smatch found;
        if (std::regex_search(listening, found,
                              std::regex(R"(LISTEN\s+\d+\s+\d+\s+\S+:(\d+)\s.*pid=)" +
                                         std::to_string(sipProcess()) + ",")))
            return std::stoul(found[1]);
        return 0;
    }

    std::string engine;
    CallService service;
    std::string phone;
};

// The 200 of a REGISTER, granting its Contact the expiry (in the Contact's
// parameter and the Expires header).
inline std::string registered(const SipMessage& request, const std::string& expires) {
    std::string answer = "SIP/2.0 200 OK\n";
    for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
        answer += std::string(name) + ": " + request.header(name) + "\n";
    return answer + "To: " + request.header("To") + ";tag=reg-1\nContact: " + request.header("Contact") +
           ";expires=" + expires + "\nExpires: " + expires + "\nContent-Length: 0\n\n";
}

} // namespace W4Test
