// Benchmark of an idle softphone: CPU and wake-ups (context switches of all
// of a process's threads) per second over 10 s, once start-up and
// registration have settled, each with one account registered with
// kamailio on loopback:
//   - "service": the service with a "pjsip" phone,
//   - "helper": the SIP helper program of a "counterpath" phone, and
//     "service-cp": the service that runs that phone, over the same window
//     (the engine's side in the service, which the helper's row leaves out),
//   - "pjsua": pjproject's own pjsua from the same tree (null audio),
//   - "baresip": baresip without an audio device.
// The figures by thread go to standard error.
// Usage: build/bin/idle_benchmark [seconds [peers]]
//   seconds: default 10; peers: those to run, comma-separated, of
//   service,helper,pjsua,baresip (default all four)
// W4_BENCH_SERVICE names another service binary to measure (for a
// comparison with an earlier build; its SIP helper beside it).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "W4BaresipPeer.h"
#include "W4FakeEngineService.h"
#include "W4Kamailio.h"
#include "W4PeerProcess.h"
#include "W4PjsuaBinary.h"
#include "W4ProcessUsage.h"
#include "W4ServiceFixture.h"

namespace {

constexpr int SettleSeconds = 5;

using Environment = std::map<std::string, std::string>;

struct Row {
    std::string name;
    W4Bench::Window window;
};

// Waits for start-up to settle, then measures the processes over the same
// window.
std::vector<W4Bench::Window> measure(const std::vector<std::pair<std::string, pid_t>>& processes, int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(SettleSeconds));
    std::vector<W4Bench::Usage> before;
    for (const auto& process : processes)
        before.push_back(W4Bench::usageOf(process.second));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::vector<W4Bench::Window> windows;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        windows.push_back(W4Bench::windowOf(before[i], W4Bench::usageOf(processes[i].second), seconds));
        std::fprintf(stderr, "%s (pid %d), idle over %d s: %.2f %% CPU, %.1f wake-ups/s; by thread:\n",
                     processes[i].first.c_str(), int(processes[i].second), seconds, windows.back().cpuPercent,
                     windows.back().wakeupsPerSecond);
        for (const auto& thread : windows.back().byName)
            std::fprintf(stderr, "    %-16s %6.2f %% CPU %8.1f wake-ups/s\n", thread.first.c_str(),
                         thread.second.first, thread.second.second);
    }
    return windows;
}

// A service with one phone of the engine and one account registered;
// empty objects when that failed.
struct Service {
    explicit Service(const Environment& environment)
        : process(binary(), environment) {
        process.client.receive(std::chrono::seconds(20));
    }

    bool registerAccount(const std::string& engine, const std::string& registrar, const std::string& user) {
        int id = 0;
        auto post = [&](const std::string& object, const std::string& name, const std::string& args) {
            return W4Test::FakeEngineService::responseOf(process.call(std::to_string(++id), object, name, "post", args));
        };
        const std::string phone = W4Test::FakeEngineService::unquoted(post(
            "softphone", "createPhone", R"({"contextId":"b","engine":")" + engine + R"(","version":"1.4090.0"})"));
        const std::string account = W4Test::FakeEngineService::unquoted(
            post(phone, "account",
                 R"({"username":")" + user + R"(","password":"secret","domain":")" + registrar +
                     R"(","protocol":"udp"})"));
        post(account, "register", "");
        const std::string registered =
            R"({"event":{"data":["registered"],"name":"stateChanged","objectId":")" + account + R"("}})";
        return process.waitEvent(registered) == registered;
    }

    static std::string binary() {
        const char* other = std::getenv("W4_BENCH_SERVICE");
        return other && *other ? std::string(other) : W4Test::serviceBinary();
    }

    W4Test::ServiceProcess process;
};

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string peers = argc > 2 ? std::string(",") + argv[2] + "," : ",service,helper,pjsua,baresip,";
    auto wanted = [&peers](const char* name) { return peers.find(std::string(",") + name + ",") != std::string::npos; };
    W4Test::TempDir dir;
    W4Test::Kamailio::Options options;
    W4Test::Kamailio kamailio(dir / "kamailio", options);
    if (!kamailio.started) {
        std::cerr << "kamailio did not start:\n" << kamailio.log();
        return 1;
    }
    std::vector<Row> rows;
    const W4Bench::Window none;

    if (wanted("service")) {
        Service service(Environment{{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
        if (service.registerAccount("pjsip", kamailio.address(), "svc")) {
            rows.push_back({"service", measure({{"service, pjsip", service.process.client.pid()}}, seconds)[0]});
        } else {
            std::cerr << "service: the pjsip account did not register\n";
            rows.push_back({"service", none});
        }
        service.process.stop();
    }
    if (wanted("helper")) {
        Service service(
            Environment{{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}, {"W4_CPSDK_CONTROL_SOCKET", "../sdk.sock"}});
        pid_t helper = -1;
        if (service.registerAccount("counterpath", kamailio.address(), "cp")) {
            const std::string answer =
                W4Test::socketCommand((service.process.dir / "sdk.sock").string(), "helper-pid");
            if (answer.rfind("ok ", 0) == 0)
                helper = static_cast<pid_t>(std::stol(answer.substr(3)));
        }
        if (helper > 0) {
            const auto windows = measure(
                {{"SIP helper, counterpath", helper}, {"service beside it", service.process.client.pid()}}, seconds);
            rows.push_back({"helper", windows[0]});
            rows.push_back({"service-cp", windows[1]});
        } else {
            std::cerr << "service: the counterpath account did not register, or its helper is unknown\n";
            rows.push_back({"helper", none});
            rows.push_back({"service-cp", none});
        }
        service.process.stop();
    }
    const std::string pjsua = wanted("pjsua") ? W4Bench::pjsuaBinary() : std::string();
    if (!wanted("pjsua")) {
    } else if (pjsua.empty()) {
        std::cerr << "pjsua could not be built from the pjproject tree; its row stays empty\n";
        rows.push_back({"pjsua", none});
    } else {
        W4Test::PeerProcess process;
        // Line-buffered, so that its log lines are seen as they are written.
        const std::vector<std::string> args = {
            "stdbuf", "-oL", "-eL", pjsua, "--null-audio", "--no-tcp", "--local-port=0", "--log-level=3", "--app-log-level=3",
            "--id=sip:pj@" + kamailio.address(), "--registrar=sip:" + kamailio.address(), "--realm=*",
            "--username=pj", "--password=secret"};
        if (process.start(args, (dir / "pjsua.log").string(), dir.str(), {}, true) &&
            process.waitOutput("registration success", std::chrono::seconds(20))) {
            rows.push_back({"pjsua", measure({{"pjsua", process.pid()}}, seconds)[0]});
        } else {
            std::cerr << "pjsua did not register\n";
            rows.push_back({"pjsua", none});
        }
        process.input("q\n");
        process.stop();
    }
    if (wanted("baresip")) {
        W4Test::BaresipPeer baresip(dir.str(), "baresip");
        W4Test::BaresipOptions peer;
        peer.user = "bs";
        peer.outbound = "sip:" + kamailio.address();
        // Its REGISTER_OK event may come before the control connection; the
        // registrar's answer in its log says as much.
        const bool started = baresip.start(peer);
        if (started || (baresip.pid() > 0 && W4Test::waitUntil([&] {
                            return baresip.log().find("200 OK") != std::string::npos;
                        }))) {
            rows.push_back({"baresip", measure({{"baresip", baresip.pid()}}, seconds)[0]});
        } else {
            std::cerr << "baresip did not register:\n" << baresip.log() << kamailio.log();
            rows.push_back({"baresip", none});
        }
    }
    std::printf("Idle over %d s with one account registered (kamailio, UDP)\n", seconds);
    std::printf("%-10s %10s %12s\n", "peer", "CPU %", "wake-ups/s");
    for (const Row& row : rows)
        std::printf("%-10s %10.2f %12.1f\n", row.name.c_str(), row.window.cpuPercent, row.window.wakeupsPerSecond);
    for (const Row& row : rows)
        if (row.window.cpuPercent < 0)
            return 1;
    return 0;
}
