// Benchmark of the client's pipes: request round trips of a "get" of the
// root object's "version" on the service's standard input and output, one
// request at a time (p50, p99, requests per second), beside baresip's
// ctrl_tcp command round trip ("reginfo") on loopback, its control channel.
// A last row, "svc-dbg", repeats the service's figures with its file log at
// "debug" instead of the default "trace", to show what the trace log costs.
// Usage: build/bin/pipe_benchmark [requests]   (default 20000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "W4BaresipPeer.h"
#include "W4FakeEngineService.h"
#include "W4ServiceFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    std::vector<double> us;
    double seconds = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

template <typename Request>
Figures measure(unsigned requests, Request request) {
    Figures figures;
    const auto begin = Clock::now();
    for (unsigned i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        if (!request(i))
            break;
        figures.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return figures;
}

void print(const char* name, const Figures& f) {
    std::printf("%-8s %9zu %12.1f %12.1f %14.0f\n", name, f.us.size(), percentile(f.us, 0.5), percentile(f.us, 0.99),
                f.seconds > 0 ? double(f.us.size()) / f.seconds : -1.0);
}

} // namespace

int main(int argc, char** argv) {
    const unsigned requests = argc > 1 ? unsigned(std::max(1, std::atoi(argv[1]))) : 20000;
    W4Test::TempDir dir;

    W4Test::ServiceProcess service(W4Test::serviceBinary(), {});
    service.client.receive(std::chrono::seconds(20));
    const Figures ours = measure(requests, [&](unsigned i) {
        return service.call(std::to_string(i + 1), "softphone", "version", "get") != "<no answer>";
    });
    service.stop();

    // The same service with its file log at "debug": what the default TRACE
    // records (every entry trace written and flushed to the log file) cost.
    W4Test::ServiceProcess quiet(W4Test::serviceBinary(), {});
    quiet.client.receive(std::chrono::seconds(20));
    quiet.call("0", "softphone", "setLogLevel", "post", R"({"file":"debug"})");
    const Figures debugLog = measure(requests, [&](unsigned i) {
        return quiet.call(std::to_string(i + 1), "softphone", "version", "get") != "<no answer>";
    });
    quiet.stop();

    Figures theirs;
    W4Test::BaresipPeer baresip(dir.str(), "baresip");
    if (baresip.start(W4Test::BaresipOptions()))
        theirs = measure(std::min(requests, 2000u), [&](unsigned) { return baresip.command("reginfo").ok; });
    else
        std::cerr << "baresip did not start; its row stays empty\n";

    std::printf("%-8s %9s %12s %12s %14s\n", "peer", "requests", "p50 us", "p99 us", "requests/s");
    print("service", ours);
    print("baresip", theirs);
    // Not a row of the comparison: the service as above, its file log at "debug".
    print("svc-dbg", debugLog);
    return ours.us.size() == requests ? 0 : 1;
}
