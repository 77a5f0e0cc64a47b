// Call soak: the service with the engine "pjsip" makes calls in a row to a
// sipp UAS that echoes its audio, each up for a moment with audio running,
// then takes calls in a row from a sipp UAC that plays digits, and checks
// that none failed and that its memory, descriptors and threads did not
// grow: RSS from call 100 to the last outgoing call under 1 MB, descriptors
// and threads after the last call not above those after call 100.
// Calls start 250 ms apart: pjlib frees the I/O queue keys of closed media
// sockets only after a delay.
// Usage: build/bin/call_soak [outgoing] [incoming]   (default 1000 and 100)

#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "W4FakeEngineService.h"
#include "W4ServiceFixture.h"
#include "W4SippPeer.h"

namespace {

// Slept before every call, outgoing and incoming alike, so each call starts at least this long
// after the previous one ended.
constexpr std::chrono::milliseconds BetweenCalls(250);
// How long an outgoing call stays up with echoed audio before the hangup; also handed to each
// incoming caller as its pause.
constexpr std::chrono::milliseconds Talk(300);

// A field of -1 means it was not read; a Sample that was never taken keeps -1 throughout.
struct Sample {
    long rssKb = -1;
    long descriptors = -1;
    long threads = -1;
};

// Finds "name:" in /proc/<pid>/status and parses the integer after the colon; strtol skips the
// tabs and spaces, so "VmRSS:\t  12345 kB" gives 12345. Returns -1 when the field is absent.
long statusField(pid_t pid, const std::string& name) {
    const std::string status = W4Test::readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(name + ":");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + name.size() + 1, nullptr, 10);
}

// Descriptors are counted as the entries of /proc/<pid>/fd; if the directory cannot be opened or
// an increment fails, counting stops and the count so far (possibly 0) is kept.
Sample sample(pid_t pid) {
    Sample s;
    s.rssKb = statusField(pid, "VmRSS");
    s.threads = statusField(pid, "Threads");
    boost::system::error_code error;
    s.descriptors = 0;
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++s.descriptors;
    return s;
}

// The widths match the header line printed at the end of main.
void print(const char* when, const Sample& s) {
    std::printf("%-34s %10ld %12ld %8ld\n", when, s.rssKb, s.descriptors, s.threads);
}

} // namespace

// There is at least one outgoing call; incoming may be 0, which skips the incoming phase.
int main(int argc, char** argv) {
    const unsigned outgoing = argc > 1 ? unsigned(std::max(1, std::atoi(argv[1]))) : 1000;
    const unsigned incoming = argc > 2 ? unsigned(std::max(0, std::atoi(argv[2]))) : 100;
    W4Test::TempDir dir;
    W4Test::SippPeer registrar(dir.str(), "registrar");
    W4Test::SippRun registrarRun;
    registrarRun.scenario = "registrar.xml";
    registrarRun.calls = 0;
    registrarRun.timeoutSeconds = 0;
    W4Test::SippPeer uas(dir.str(), "uas");
    W4Test::SippRun uasRun;
    uasRun.scenario = "uas-answer.xml";
    // The UAS takes as many calls as will be dialled and echoes RTP, so every call has audio
    // flowing both ways.
    uasRun.calls = outgoing;
    uasRun.timeoutSeconds = 0;
    uasRun.rtpEcho = true;
    if (!registrar.start(registrarRun) || !uas.start(uasRun)) {
        std::cerr << "sipp did not start\n" << registrar.log() << uas.log();
        return 1;
    }

    W4Test::ServiceProcess service(W4Test::serviceBinary(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    service.client.receive(std::chrono::seconds(20));
    int id = 0;
    // Every request gets a fresh id from ++id; only the response part of the answer is returned.
    auto post = [&](const std::string& object, const std::string& name, const std::string& args = "") {
        return W4Test::FakeEngineService::responseOf(service.call(std::to_string(++id), object, name, "post", args));
    };
    // Builds the exact event text that waitEvent looks for, for one call and one state.
    auto state = [](const std::string& call, const std::string& name) {
        return R"({"event":{"data":[")" + name + R"("],"name":"stateChanged","objectId":")" + call + "\"}}";
    };
    const std::string phone = W4Test::FakeEngineService::unquoted(
        post("softphone", "createPhone", R"({"contextId":"soak","engine":"pjsip","version":"1.4090.0"})"));
    const std::string account = W4Test::FakeEngineService::unquoted(
        post(phone, "account",
             R"({"username":"alice","password":"secret","domain":")" + registrar.address() + R"(","protocol":"udp"})"));
    post(account, "register");
    if (service.waitEvent(R"(["registered"],"name":"stateChanged")") == "<no event>") {
        std::cerr << "the account did not register\n";
        return 1;
    }
    // The service's listening port comes from the Contact of the first REGISTER the registrar saw;
    // incoming calls are sent to it. Without a match it stays 0 and the incoming phase is skipped.
    std::smatch contact;
    const std::string reg = registrar.firstReceived("REGISTER ");
    unsigned servicePort = 0;
    if (std::regex_search(reg, contact, std::regex(R"(Contact: <sip:alice@127\.0\.0\.1:(\d+))")))
        servicePort = unsigned(std::stoul(contact[1]));
    const pid_t pid = service.client.pid();
    // Baseline after registration, printed only, not part of the pass check.
    const Sample start = sample(pid);

    // Outgoing calls.
    const std::string dial = R"({"username":"svc","domain":")" + uas.address() + "\"}";
    Sample at100, afterOutgoing;
    unsigned outgoingFailed = 0;
    for (unsigned i = 1; i <= outgoing; ++i) {
        std::this_thread::sleep_for(BetweenCalls);
        post(account, "heartbeat"); // a client keeps its account in use
        const std::string call = W4Test::FakeEngineService::unquoted(post(account, "dial", dial));
        // A call that is never accepted is counted as failed and skipped without a hangup, which
        // also skips the sample for that number.
        if (service.waitEvent(state(call, "accepted")) == "<no event>") {
            std::cerr << "outgoing call " << i << " (" << call << ") not accepted\n";
            ++outgoingFailed;
            continue;
        }
        std::this_thread::sleep_for(Talk);
        post(call, "hangup");
        if (service.waitEvent(state(call, "finished")) == "<no event>") {
            std::cerr << "outgoing call " << i << " (" << call << ") did not finish\n";
            ++outgoingFailed;
        }
        // Events gathered for this call are dropped before the next one.
        service.events.clear();
        // Taken after call 100, or after the last call when there are fewer; with 50 calls, at100
        // and afterOutgoing are both read after call 50.
        if (i == std::min(100u, outgoing))
            at100 = sample(pid);
        if (i % 100 == 0)
            std::cerr << i << " outgoing calls, RSS " << sample(pid).rssKb << " kB\n";
    }
    afterOutgoing = sample(pid);

    // Incoming calls, from the registrar's address: the account takes calls
    // from its registrar, so the registrar makes way for the callers.
    const unsigned registrarPort = registrar.sipPort();
    // Stopping the registrar frees its SIP port, which each caller binds as its local port below.
    registrar.stop();
    unsigned incomingFailed = 0;
    // Runs only when a Contact port was found; otherwise the check after the loop counts every
    // incoming call as failed.
    for (unsigned i = 1; i <= incoming && servicePort; ++i) {
        std::this_thread::sleep_for(BetweenCalls);
        post(account, "heartbeat");
        // A new sipp UAC is started for each incoming call.
        W4Test::SippPeer caller(dir.str(), "uac");
        W4Test::SippRun run;
        run.scenario = "uac-call.xml";
        run.remote = "127.0.0.1:" + std::to_string(servicePort);
        run.values["REQUEST_URI"] = "sip:alice@127.0.0.1:" + std::to_string(servicePort);
        run.values["TO_URI"] = "sip:alice@127.0.0.1";
        run.localPort = registrarPort;
        run.pauseMs = unsigned(Talk.count());
        std::smatch found;
        std::string event;
        if (caller.start(run))
            event = service.waitEvent(R"("name":"incomingCall","objectId":")" + account, std::chrono::seconds(10));
        // Captures the call's object id, for example call-7, from the incomingCall event's data.
        if (!std::regex_search(event, found, std::regex(R"re("data":\["(call-\d+)"\])re"))) {
            std::cerr << "incoming call " << i << " did not arrive\n" << caller.log();
            ++incomingFailed;
            continue;
        }
        const std::string call = found[1];
        post(call, "accept");
        // Success needs both sipp exiting with 0 and the service reporting the call finished.
        if (caller.wait() != 0 || service.waitEvent(state(call, "finished")) == "<no event>") {
            std::cerr << "incoming call " << i << " (" << call << ") failed\n" << caller.log();
            ++incomingFailed;
        }
        service.events.clear();
    }
    if (!servicePort && incoming) {
        std::cerr << "no Contact port in the REGISTER; no incoming calls\n";
        incomingFailed = incoming;
    }
    const Sample end = sample(pid);
    service.stop();

    std::printf("%-34s %10s %12s %8s\n", "service", "RSS kB", "descriptors", "threads");
    print("registered, before the calls", start);
    print(("after outgoing call " + std::to_string(std::min(100u, outgoing))).c_str(), at100);
    print(("after outgoing call " + std::to_string(outgoing)).c_str(), afterOutgoing);
    print(("after " + std::to_string(incoming) + " incoming calls").c_str(), end);
    // For example, 20000 kB at call 100 and 20800 kB after the last outgoing call give 800 kB,
    // below the 1024 kB goal.
    const long growth = afterOutgoing.rssKb - at100.rssKb;
    std::printf("outgoing calls failed: %u of %u; incoming calls failed: %u of %u\n", outgoingFailed, outgoing,
                incomingFailed, incoming);
    std::printf("RSS growth from call %u to call %u: %ld kB (goal: below 1024 kB)\n", std::min(100u, outgoing), outgoing,
                growth);
    // Descriptors and threads are compared with the sample after call 100, not with the one before
    // the calls; a missing at100 sample (-1) makes both comparisons fail.
    const bool ok = outgoingFailed == 0 && incomingFailed == 0 && growth < 1024 &&
                    end.descriptors <= at100.descriptors && end.threads <= at100.threads;
    std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
    return ok ? 0 : 1;
}
