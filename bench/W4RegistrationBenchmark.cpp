// Benchmark of the service with the engine "pjsip" against kamailio on
// loopback, beside pjproject's own pjsua for the same registration:
//   - spawn to "ready" (pjsua: spawn to its state RUNNING),
//   - "createPhone" (which starts the SIP stack) to "registered" (pjsua:
//     from its first log line, as its stack is set up, to the registrar's
//     200, by its own log times),
//   - spawn to registered,
//   - idle resident memory with one registered account.
// pjsua is built from the same pjproject tree by build-pjsua.sh.
// Usage: build/bin/registration_benchmark [runs]   (default 5; medians)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "W4Kamailio.h"
#include "W4PeerProcess.h"
#include "W4ServiceFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each vector gets one value per run that gets that far. A run that fails partway leaves the
// earlier vectors one entry longer than the later ones, so each median can cover a different
// number of runs.
struct Figures {
    std::vector<double> readyMs, registeredMs, totalMs, rssKb;
};

// The time of day, in ms, of pjsua's first log line that holds the text
// ("HH:MM:SS.mmm" opens each line); -1 when there is none.
double logTimeMs(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos)
        return -1;
    // The line begins after the last newline before the match, or at the start of the log. Its
    // first 12 characters are parsed as the time stamp.
    const auto start = log.rfind('\n', at);
    const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 12);
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4)
        return -1;
    // For example, "12:34:56.789" gives ((12*60+34)*60+56)*1000+789 = 45296789 ms.
    return ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + ms;
}

// With an even count this takes the upper middle value: of four sorted values it takes index 2. An
// empty vector gives -1, which cell() prints as "n/a".
double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This reads the number after "VmRSS:" in kB, and strtol skips the spaces before it. A missing
// field gives -1.
long rssKbOf(pid_t pid) {
    const std::string status = W4Test::readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Each figure is recorded as soon as its step succeeds. The function returns false at the first
// failure, so that run records none of the later figures.
bool runService(const W4Test::Kamailio& kamailio, const std::string& user, Figures& figures) {
    const auto spawn = Clock::now();
    W4Test::ServiceProcess service(W4Test::serviceBinary(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    // This waits up to 20 s for the first message, which must contain "ready".
    const auto ready = service.client.receive(std::chrono::seconds(20));
    if (!ready || ready->find("\"ready\"") == std::string::npos)
        return false;
    figures.readyMs.push_back(msSince(spawn));

    const auto create = Clock::now();
    const std::string phone = service.call("1", "softphone", "createPhone", "post",
                                           R"({"contextId":"b","engine":"pjsip","version":"1.4090.0"})");
    // The object id is the quoted text that begins with "phone-". The substring starts after the
    // opening quote and ends before the next quote; the account id at 322 is cut out the same way.
    const auto phoneId = phone.find("\"phone-");
    if (phoneId == std::string::npos)
        return false;
    const std::string phoneObject = phone.substr(phoneId + 1, phone.find('"', phoneId + 1) - phoneId - 1);
    const std::string account =
        service.call("2", phoneObject, "account", "post",
                     R"({"username":")" + user + R"(","password":"secret","domain":")" + kamailio.address() +
                         R"(","protocol":"udp"})");
    const auto accountId = account.find("\"account-");
    if (accountId == std::string::npos)
        return false;
    const std::string accountObject = account.substr(accountId + 1, account.find('"', accountId + 1) - accountId - 1);
    // The answer to "register" is ignored. Success is judged only by the stateChanged event, which
    // must match this text exactly, including key order.
    service.call("3", accountObject, "register", "post");
    const std::string registered =
        R"({"event":{"data":["registered"],"name":"stateChanged","objectId":")" + accountObject + R"("}})";
    if (service.waitEvent(registered) != registered)
        return false;
    // This span begins before "createPhone", so it also includes creating the account and the
    // register call.
    figures.registeredMs.push_back(msSince(create));
    figures.totalMs.push_back(msSince(spawn));
    // RSS is sampled after a 2 s pause, with the account still registered.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    figures.rssKb.push_back(static_cast<double>(rssKbOf(service.client.pid())));
    // The run counts only if the service also exits with status 0.
    return service.stop() == 0;
}

bool runPjsua(const std::string& pjsua, const W4Test::Kamailio& kamailio, const std::string& user,
              const boost::filesystem::path& dir, Figures& figures) {
    W4Test::PeerProcess process;
    const std::string output = (dir / ("pjsua-" + user + ".log")).string();
    const auto spawn = Clock::now();
    // Line-buffered, so its log lines are seen as they are written.
    const std::vector<std::string> argv = {
        "stdbuf", "-oL", "-eL", pjsua, "--null-audio", "--no-tcp", "--local-port=0", "--log-level=4", "--app-log-level=4",
        "--id=sip:" + user + "@" + kamailio.address(), "--registrar=sip:" + kamailio.address(), "--realm=*",
        "--username=" + user, "--password=secret"};
    // Its output goes to a log file in the temporary directory, named after the user.
    if (!process.start(argv, output, dir.string(), {}, true))
        return false;
    if (!process.waitOutput("--> RUNNING", std::chrono::seconds(20), std::chrono::milliseconds(2)))
        return false;
    // For pjsua, "ready" means spawn to the "--> RUNNING" line in its output.
    figures.readyMs.push_back(msSince(spawn));
    if (!process.waitOutput("registration success", std::chrono::seconds(20), std::chrono::milliseconds(2)))
        return false;
    figures.totalMs.push_back(msSince(spawn));
    // From the creation of its SIP stack to the registrar's 200, as its own
    // log times them: what "createPhone" covers in the service.
    const std::string log = process.output();
    // The stack's start is taken from the line where pjsua registers "mod-pjsua-log". The figure
    // is kept only when both times parse and success is not earlier than the start, so a missing
    // line or a midnight wrap leaves that run out of this column.
    const double created = logTimeMs(log, "\"mod-pjsua-log\" registered");
    const double success = logTimeMs(log, "registration success");
    if (created >= 0 && success >= created)
        figures.registeredMs.push_back(success - created);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    figures.rssKb.push_back(static_cast<double>(rssKbOf(process.pid())));
    // pjsua is sent "q" on its input before stop(). The run returns true whatever stop does.
    process.input("q\n");
    process.stop();
    return true;
}

// Negative values print as "n/a"; these come from an empty median or a missing RSS. Otherwise one
// decimal and the unit are printed, for example 12.34 becomes "12.3 ms".
std::string cell(double value, const char* unit) {
    if (value < 0)
        return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    // Runs are at least 1, so a non-numeric argument (which atoi reads as 0) gives one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    W4Test::TempDir dir;
    W4Test::Kamailio::Options options;
    W4Test::Kamailio kamailio(dir / "kamailio", options);
    if (!kamailio.started) {
        std::cerr << "kamailio did not start:\n" << kamailio.log();
        return 1;
    }
    const std::string pjsua = std::string(W4_BENCH_BUILD_DIR) + "/pjsua";
    const std::string build = std::string("bash '") + W4_BENCH_SOURCE_DIR + "/build-pjsua.sh' '" + W4_PJPROJECT_ROOT +
                              "' '" + pjsua + "'";
    // If the build script fails, only the pjsua column stays empty; the service runs still take
    // place.
    const bool havePjsua = std::system(build.c_str()) == 0;
    if (!havePjsua)
        std::cerr << "pjsua could not be built from the pjproject tree; its column stays empty\n";

    Figures ours, theirs;
    // Runs alternate between the service and pjsua. Each registers a distinct user ("svc0",
    // "pjsua0", ...) against the same kamailio.
    for (int i = 0; i < runs; ++i) {
        if (!runService(kamailio, "svc" + std::to_string(i), ours))
            std::cerr << "service run " << i << " failed\n";
        if (havePjsua && !runPjsua(pjsua, kamailio, "pjsua" + std::to_string(i), dir.path(), theirs))
            std::cerr << "pjsua run " << i << " failed\n";
    }
    std::printf("Registration against kamailio on loopback (UDP, digest), median of %d runs\n", runs);
    const char* row = "%-58s %14s %14s\n";
    std::printf(row, "figure", "service", "pjsua");
    std::printf(row, "spawn to \"ready\" (pjsua: to state RUNNING)", cell(median(ours.readyMs), "ms").c_str(),
                cell(median(theirs.readyMs), "ms").c_str());
    std::printf(row, "\"createPhone\" to registered (pjsua: stack set up to 200)",
                cell(median(ours.registeredMs), "ms").c_str(), cell(median(theirs.registeredMs), "ms").c_str());
    std::printf(row, "spawn to registered", cell(median(ours.totalMs), "ms").c_str(),
                cell(median(theirs.totalMs), "ms").c_str());
    std::printf(row, "idle RSS with one registered account", cell(median(ours.rssKb), "kB").c_str(),
                cell(median(theirs.rssKb), "kB").c_str());
    // The exit status is 0 even when runs failed; failures show only on stderr and as "n/a" cells.
    return 0;
}
