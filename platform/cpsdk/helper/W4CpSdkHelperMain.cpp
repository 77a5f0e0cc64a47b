// The SDK's SIP helper: started by the SDK with its end of a socket pair as
// the descriptor named by its one argument. It ends when the SDK says "quit",
// when the socket closes, or when its parent dies.
#include <csignal>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "W4CpSipAgent.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const int fd = std::atoi(argv[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    struct sigaction action {};
    action.sa_handler = &onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // The service's audio system owns the control socket it was given; this
    // process's audio system answers beside it.
    if (const char* control = std::getenv("W4_AUDIO_CONTROL_SOCKET"))
        ::setenv("W4_AUDIO_CONTROL_SOCKET", (std::string(control) + ".sip-helper").c_str(), 1);

    W4::CpSdk::SipAgent agent(fd);
    if (!agent.start()) {
        agent.report(W4::CpSdk::Wire::Message("phone-error").add(std::string("SIP")).add(std::string("pjsua did not start")));
        return 1;
    }
    pj_thread_desc desc;
    pj_thread_t* thread = nullptr;
    if (!pj_thread_is_registered())
        pj_thread_register("w4cphelper", desc, &thread);
    while (!g_stop) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, 200);
        agent.tick();
        if (ready <= 0)
            continue;
        W4::CpSdk::Wire::Message message;
        const int got = W4::CpSdk::Wire::receive(fd, message);
        if (got == 0)
            break;
        if (got > 0 && !agent.handle(message))
            break;
    }
    agent.shutdown();
    ::close(fd);
    return 0;
}
