// The SDK's SIP helper: started by the SDK with its end of a socket pair as
// the descriptor named by its one argument. It ends when the SDK says "quit",
// when the socket closes, when its parent dies or on SIGTERM, SIGHUP or SIGINT
// (a logout or a terminal's hang-up signals the service's whole group).
#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

#include "W4CpSipAgent.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

// The main loop sees the flag within its poll bound and un-REGISTERs, which
// takes at most pjsua's un-REGISTER timeout; a helper that has not ended by
// then is stuck, and the alarm's default action ends it.
constexpr unsigned GraceSeconds = 6;

void onSignal(int) {
    // A second signal does not move the deadline.
    if (!g_stop)
        ::alarm(GraceSeconds);
    g_stop = 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const int fd = std::atoi(argv[1]);
    struct sigaction action {};
    action.sa_handler = &onSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    struct sigaction alarmAction {};
    alarmAction.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &alarmAction, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // The parent's death is a SIGTERM; a parent gone before this line is seen
    // as adoption by another process.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent || parent == 1)
        return 1;
    // The service's audio system owns the control socket it was given; this
    // process's audio system answers beside it.
    if (const char* control = std::getenv("W4_AUDIO_CONTROL_SOCKET"))
        ::setenv("W4_AUDIO_CONTROL_SOCKET", (std::string(control) + ".sip-helper").c_str(), 1);

    W4::CpSdk::SipAgent agent(fd);
    if (!agent.start()) {
        agent.report(W4::CpSdk::Wire::Message("phone-error").add(std::string("SIP")).add(std::string("pjsua did not start")));
        return 1;
    }
    agent.run(&g_stop);
    agent.shutdown();
    ::close(fd);
    return 0;
}
