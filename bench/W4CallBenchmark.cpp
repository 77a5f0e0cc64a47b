// Benchmark of outgoing calls: the service with the engine "pjsip", baresip
// and pjproject's own pjsua (built from the same pjproject tree by
// build-pjsua.sh), one after the other, call the same kind of sipp UAS on
// loopback:
//   - dial to "accepted" (baresip: "dial" to CALL_ESTABLISHED; pjsua: its
//     make-call command to its call state CONFIRMED), median and p95 over the
//     first 200 calls, each side's answer read as soon as it is written,
//   - CPU per active call: the process's whole CPU time while 4 calls are
//     up for 10 s, divided by 4, in % of one core; and beside it, on its
//     own, the idle CPU over 10 s once the earlier calls have settled. No
//     idle figure is taken off the busy one: an idle cost that falls away
//     while calls run would make the difference hide what a call costs,
//   - resident memory after call 100 (with more than 100 calls) and after
//     the last call; the growth between the two for the service.
// Each peer asked for prints one row; a figure not measured prints as "-".
// Usage: build/bin/call_benchmark [calls [peers]]
//   calls: default 1000; peers: those to run, comma-separated, of
//   service,baresip,pjsua (default all three)
// W4_BENCH_SERVICE names another service binary (or a wrapper that runs it
// under a profiler); W4_BENCH_FILE_LOG sets the service's file log level.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "W4BaresipPeer.h"
#include "W4FakeEngineService.h"
#include "W4PeerProcess.h"
#include "W4PjsuaBinary.h"
#include "W4ServiceFixture.h"
#include "W4SippPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    std::vector<double> dialMs;
    long rssAt100Kb = -1;
    long rssAtEndKb = -1;
    double cpuPercentPerCall = -1;
    double cpuPercentIdle = -1;
    unsigned calls = 0;
};

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rssKbOf(pid_t pid) {
    const std::string status = W4Test::readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// utime + stime of the process, in seconds.
double cpuSecondsOf(pid_t pid) {
    const std::string stat = W4Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (fields.size() < 13)
        return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// Calls held up together while CPU per call is measured.
constexpr unsigned CallsUp = 4;
// The dial times are those of the first DialCalls calls; memory is read
// after call RssFromCall and after the last.
constexpr unsigned DialCalls = 200;
constexpr unsigned RssFromCall = 100;

// CPU in % of one core over 10 s, idle and then with CallsUp calls up: the
// idle figure, and the busy one divided by the number of calls. The idle
// sample starts once the calls before it have settled: their dialogs and
// BYE transactions live on for several seconds after the last call ends.
// call() brings one more call up; hangup() ends every call it brought up.
template <typename Call, typename Hangup>
void cpuPerCall(pid_t pid, Figures& figures, Call call, Hangup hangup) {
    static constexpr int Seconds = 10;
    const auto sample = [pid] {
        const double before = cpuSecondsOf(pid);
        std::this_thread::sleep_for(std::chrono::seconds(Seconds));
        return (cpuSecondsOf(pid) - before) / Seconds * 100.0;
    };
    std::this_thread::sleep_for(std::chrono::seconds(8));
    figures.cpuPercentIdle = sample();
    for (unsigned i = 0; i < CallsUp; ++i) {
        if (!call()) {
            std::cerr << "CPU of pid " << pid << ": call " << i + 1 << " of " << CallsUp << " not up\n";
            hangup();
            return;
        }
    }
    const double busy = sample();
    hangup();
    std::cerr << "CPU of pid " << pid << ": idle " << figures.cpuPercentIdle << " %, " << CallsUp << " calls up "
              << busy << " %\n";
    figures.cpuPercentPerCall = busy / CallsUp;
}

bool startUas(W4Test::SippPeer& uas) {
    W4Test::SippRun run;
    run.scenario = "uas-answer.xml";
    run.calls = 0;
    run.timeoutSeconds = 0;
    return uas.start(run);
}

Figures benchService(const std::string& dir, unsigned calls) {
    Figures figures;
    W4Test::SippPeer registrar(dir, "registrar");
    W4Test::SippRun registrarRun;
    registrarRun.scenario = "registrar.xml";
    registrarRun.calls = 0;
    registrarRun.timeoutSeconds = 0;
    W4Test::SippPeer uas(dir, "uas-service");
    if (!registrar.start(registrarRun) || !startUas(uas))
        return figures;
    // W4_BENCH_SERVICE: another binary, or a wrapper that runs it under a
    // profiler.
    const char* other = std::getenv("W4_BENCH_SERVICE");
    W4Test::ServiceProcess service(other && *other ? std::string(other) : W4Test::serviceBinary(),
                                   {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    service.client.receive(std::chrono::seconds(20));
    int id = 0;
    auto post = [&](const std::string& object, const std::string& name, const std::string& args = "") {
        return W4Test::FakeEngineService::responseOf(service.call(std::to_string(++id), object, name, "post", args));
    };
    // W4_BENCH_FILE_LOG: the file log's level instead of "trace", to show
    // what the trace log costs a dial.
    const char* fileLog = std::getenv("W4_BENCH_FILE_LOG");
    if (fileLog && *fileLog)
        post("softphone", "setLogLevel", std::string(R"({"file":")") + fileLog + "\"}");
    const std::string phone = W4Test::FakeEngineService::unquoted(
        post("softphone", "createPhone", R"({"contextId":"b","engine":"pjsip","version":"1.4090.0"})"));
    // An account has one active call at a time: one account for each call
    // held up together; the first one dials the timed calls.
    std::vector<std::string> accounts;
    for (unsigned i = 0; i < CallsUp; ++i) {
        accounts.push_back(W4Test::FakeEngineService::unquoted(
            post(phone, "account",
                 R"({"username":"alice)" + std::to_string(i) + R"(","password":"secret","domain":")" +
                     registrar.address() + R"(","protocol":"udp"})")));
        post(accounts.back(), "register");
        if (service.waitEvent(R"(["registered"],"name":"stateChanged","objectId":")" + accounts.back() + "\"") ==
            "<no event>")
            return figures;
    }
    std::string account = accounts.front();
    const std::string dial = R"({"username":"svc","domain":")" + uas.address() + "\"}";
    auto state = [](const std::string& call, const std::string& name) {
        return R"({"event":{"data":[")" + name + R"("],"name":"stateChanged","objectId":")" + call + "\"}}";
    };
    auto oneCall = [&](bool hangup, std::string* made) {
        // A client keeps its account in use, or the service deregisters it.
        post(account, "heartbeat");
        const auto start = Clock::now();
        const std::string call = W4Test::FakeEngineService::unquoted(post(account, "dial", dial));
        if (service.waitEvent(state(call, "accepted")) == "<no event>") {
            std::cerr << "service: call " << call << " not accepted; account error "
                      << W4Test::FakeEngineService::responseOf(service.call(std::to_string(++id), account, "error", "get"))
                      << std::endl;
            return -1.0;
        }
        const double ms = msSince(start);
        if (made)
            *made = call;
        if (hangup) {
            post(call, "hangup");
            service.waitEvent(state(call, "finished"));
        }
        service.events.clear();
        return ms;
    };
    const pid_t pid = service.client.pid();
    for (unsigned i = 1; i <= calls; ++i) {
        const double ms = oneCall(true, nullptr);
        if (ms < 0)
            break;
        figures.calls = i;
        if (i <= DialCalls)
            figures.dialMs.push_back(ms);
        if (i == RssFromCall)
            figures.rssAt100Kb = rssKbOf(pid);
    }
    figures.rssAtEndKb = rssKbOf(pid);
    std::vector<std::string> held;
    cpuPerCall(
        pid, figures,
        [&] {
            std::string call;
            account = accounts[held.size()];
            const bool up = oneCall(false, &call) >= 0;
            if (up)
                held.push_back(call);
            return up;
        },
        [&] {
            for (const std::string& call : held) {
                post(call, "hangup");
                service.waitEvent(state(call, "finished"));
            }
        });
    service.stop();
    return figures;
}

Figures benchBaresip(const std::string& dir, unsigned calls) {
    Figures figures;
    W4Test::SippPeer uas(dir, "uas-baresip");
    W4Test::BaresipPeer baresip(dir, "baresip");
    W4Test::BaresipOptions options;
    options.codecs = "pcmu";
    if (!startUas(uas) || !baresip.start(options))
        return figures;
    const std::string target = uas.uri("svc");
    auto oneCall = [&](bool hangup) {
        const auto start = Clock::now();
        if (!baresip.command("dial", target).ok || !baresip.waitEvent("CALL_ESTABLISHED").event)
            return -1.0;
        const double ms = msSince(start);
        if (hangup) {
            baresip.command("hangup");
            baresip.waitEvent("CALL_CLOSED");
        }
        return ms;
    };
    for (unsigned i = 1; i <= calls; ++i) {
        const double ms = oneCall(true);
        if (ms < 0)
            break;
        figures.calls = i;
        if (i <= DialCalls)
            figures.dialMs.push_back(ms);
        if (i == RssFromCall)
            figures.rssAt100Kb = rssKbOf(baresip.pid());
    }
    figures.rssAtEndKb = rssKbOf(baresip.pid());
    unsigned held = 0;
    cpuPerCall(
        baresip.pid(), figures,
        [&] {
            const bool up = oneCall(false) >= 0;
            held += up ? 1 : 0;
            return up;
        },
        [&] {
            for (; held > 0; --held) {
                baresip.command("hangup");
                baresip.waitEvent("CALL_CLOSED");
            }
        });
    return figures;
}

// pjsua driven over its standard input; its output (line-buffered) comes
// through a named pipe and is read as soon as it is written, as the
// service's frames and baresip's control messages are.
class Pjsua {
public:
    explicit Pjsua(const std::string& dir) : m_fifo(dir + "/pjsua-calls.out") {}
    ~Pjsua() { stop(); }

    bool start(const std::string& binary) {
        if (::mkfifo(m_fifo.c_str(), 0600) != 0)
            return false;
        const std::vector<std::string> argv = {
            "stdbuf", "-oL", "-eL", binary, "--null-audio", "--no-tcp", "--local-port=0", "--log-level=3",
            "--app-log-level=3"};
        if (!m_process.start(argv, m_fifo, std::string(), {}, true))
            return false;
        // Opened without waiting for the writer; pjsua's open of its end
        // completes once this one exists.
        m_fd = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK);
        // Its first prompt: the stack runs and the console reads commands.
        return m_fd >= 0 && waitFor(">>>", std::chrono::seconds(20));
    }

    bool input(const std::string& text) { return m_process.input(text); }

    // Waits until the output holds the text, and consumes the output up to
    // it, so that each wait sees only what came after the previous one.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto at = m_buffer.find(text);
            if (at != std::string::npos) {
                m_buffer.erase(0, at + text.size());
                return true;
            }
            // Only a tail that may hold the start of the text is kept.
            if (m_buffer.size() > text.size())
                m_buffer.erase(0, m_buffer.size() - text.size());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) < 0)
                return false;
            char chunk[4096];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n > 0)
                m_buffer.append(chunk, std::size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
        }
    }

    pid_t pid() const { return m_process.pid(); }

    void stop() {
        if (m_process.pid() > 0)
            m_process.input("q\n");
        m_process.stop();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    std::string m_fifo;
    W4Test::PeerProcess m_process;
    int m_fd = -1;
    std::string m_buffer;
};

Figures benchPjsua(const std::string& dir, const std::string& binary, unsigned calls) {
    Figures figures;
    W4Test::SippPeer uas(dir, "uas-pjsua");
    Pjsua pjsua(dir);
    if (!startUas(uas) || !pjsua.start(binary)) {
        std::cerr << "pjsua did not start" << std::endl;
        return figures;
    }
    const std::string target = uas.uri("svc");
    auto oneCall = [&](bool hangup) {
        const auto start = Clock::now();
        if (!pjsua.input("m\n" + target + "\n") || !pjsua.waitFor("state changed to CONFIRMED"))
            return -1.0;
        const double ms = msSince(start);
        if (hangup && (!pjsua.input("h\n") || !pjsua.waitFor("is DISCONNECTED")))
            return -1.0;
        return ms;
    };
    for (unsigned i = 1; i <= calls; ++i) {
        const double ms = oneCall(true);
        if (ms < 0) {
            std::cerr << "pjsua: call " << i << " not confirmed" << std::endl;
            break;
        }
        figures.calls = i;
        if (i <= DialCalls)
            figures.dialMs.push_back(ms);
        if (i == RssFromCall)
            figures.rssAt100Kb = rssKbOf(pjsua.pid());
    }
    figures.rssAtEndKb = rssKbOf(pjsua.pid());
    unsigned held = 0;
    cpuPerCall(
        pjsua.pid(), figures,
        [&] {
            const bool up = oneCall(false) >= 0;
            held += up ? 1 : 0;
            return up;
        },
        [&] {
            if (held > 0)
                pjsua.input("ha\n");
            for (; held > 0; --held)
                pjsua.waitFor("is DISCONNECTED");
        });
    return figures;
}

// A figure, or "-" where it was not measured (a negative value).
std::string cell(double value, int decimals) {
    if (value < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void print(const char* name, const Figures& f) {
    std::printf("%-8s %6u %12s %12s %14s %12s %12s %12s\n", name, f.calls, cell(percentile(f.dialMs, 0.5), 2).c_str(),
                cell(percentile(f.dialMs, 0.95), 2).c_str(), cell(f.cpuPercentPerCall, 2).c_str(),
                cell(double(f.rssAt100Kb), 0).c_str(), cell(double(f.rssAtEndKb), 0).c_str(),
                cell(f.cpuPercentIdle, 2).c_str());
}

} // namespace

int main(int argc, char** argv) {
    const unsigned calls = argc > 1 ? unsigned(std::max(1, std::atoi(argv[1]))) : 1000;
    const std::string peers = argc > 2 ? std::string(",") + argv[2] + "," : ",service,baresip,pjsua,";
    auto wanted = [&peers](const char* name) { return peers.find(std::string(",") + name + ",") != std::string::npos; };
    W4Test::TempDir dir;
    Figures service, baresip, pjsua;
    if (wanted("service"))
        service = benchService(dir.str(), calls);
    if (wanted("baresip"))
        baresip = benchBaresip(dir.str(), calls);
    if (wanted("pjsua")) {
        const std::string binary = W4Bench::pjsuaBinary();
        if (binary.empty())
            std::cerr << "pjsua could not be built from the pjproject tree; its row stays empty\n";
        else
            pjsua = benchPjsua(dir.str(), binary, calls);
    }
    // Each row is one peer that was asked for; "-" is a figure not measured:
    // RSS@100 when the peer made fewer than 100 calls, the others when its
    // calls failed before them.
    std::printf("%-8s %6s %12s %12s %14s %12s %12s %12s\n", "peer", "calls", "dial p50 ms", "dial p95 ms",
                "CPU %/call", "RSS@100 kB", "RSS@end kB", "idle CPU %");
    if (wanted("service"))
        print("service", service);
    if (wanted("baresip"))
        print("baresip", baresip);
    if (wanted("pjsua"))
        print("pjsua", pjsua);
    std::printf("dial p50 and p95: over each peer's first %u calls, or all of its calls when it made fewer\n",
                DialCalls);
    // The growth is measured from call 100 to the last call, so only over
    // more than 100 calls.
    if (wanted("service") && service.rssAt100Kb >= 0 && service.calls > RssFromCall)
        std::printf("service RSS growth from call %u to call %u: %ld kB (goal: below 1024 kB)\n", RssFromCall,
                    service.calls, service.rssAtEndKb - service.rssAt100Kb);
    else if (wanted("service"))
        std::printf("service RSS growth from call %u to the last: not measured, the service made %u calls\n",
                    RssFromCall, service.calls);
    auto done = [&](const char* name, const Figures& f) { return !wanted(name) || f.calls == calls; };
    return done("service", service) && done("baresip", baresip) && done("pjsua", pjsua) ? 0 : 1;
}
