// sipp as a SIP peer of a test, UAS or UAC, over UDP on loopback, with the
// scenarios in tests/support/sipp/. A scenario's @NAME@ placeholders are
// filled in from SippRun::values (see the defaults in start()); every port
// is a free one; sipp's message trace is kept for the test to read.
#pragma once

#include "W4PeerChild.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace W4Test {

struct SippRun {
    std::string scenario;                      // file name under tests/support/sipp
    std::map<std::string, std::string> values; // placeholders, without the @ signs
    std::string remote;                        // UAC: "host:port" the INVITE goes to; empty: UAS
    unsigned pauseMs = 0;                      // sipp's -d: the scenarios' plain pauses
    unsigned calls = 1;                        // -m; 0: no limit (a registrar)
    unsigned timeoutSeconds = 30;              // the whole run, an error when reached; 0: none
    // Echo received RTP back to its sender. Off by default: the echo and the
    // digits the DTMF scenarios play from pcaps carry different SSRCs, and a
    // receiver that sees them interleaved drops the digits.
    bool rtpEcho = false;
    unsigned localPort = 0;                    // sipp's own SIP port; 0: a free one
    unsigned rate = 0;                         // -r calls per second; 0: sipp's default
    std::string authUser;                      // -au/-ap for a challenging proxy
    std::string authPassword;
};

class SippPeer {
public:
    static std::string scenarioDirectory() { return std::string(W4_TEST_SOURCE_DIR) + "/tests/support/sipp"; }
    static std::string pcapDirectory() { return "/usr/share/sip-tester"; }

    // workDir: the test's own temporary directory.
    explicit SippPeer(std::string workDir, std::string name = "sipp")
        : m_dir(std::move(workDir)), m_name(std::move(name))
    {
    }

    // Starts sipp; a UAS is listening when this returns true. sipp binds its
    // SIP and media ports as it starts, and ends at once when another program
    // took one of them after they were picked: it is then started again on
    // other ports (a SIP port the test gave is tried once).
    bool start(const SippRun& run)
    {
        for (int attempt = 1;; ++attempt) {
            if (startOnce(run))
                return true;
            if (!portWasTaken() || run.localPort || attempt == 5)
                return false;
        }
    }

    // One start on ports picked now.
    bool startOnce(const SippRun& run)
    {
        m_sipPort = run.localPort ? run.localPort : freeLoopbackPort();
        m_controlPort = freeLoopbackPort();
        m_mediaPort = freeLoopbackPortBlock(4);
        if (!m_sipPort || !m_controlPort || !m_mediaPort)
            return false;
        std::map<std::string, std::string> values = {
            {"RTP_PORT", std::to_string(m_mediaPort)},
            {"DTMF_DIR", pcapDirectory()},
            {"CALLER", "sipp@127.0.0.1"},
            {"CALLER_USER", "sipp"},
            {"CALLER_NAME", "sipp"},
            {"REPLY", "486 Busy Here"},
            {"HEADERS", ""},
            {"PT", "0"},
            {"CODEC", "PCMU"},
            {"OFFER_FORMATS", "0 8 101"},
        };
        for (const auto& value : run.values)
            values[value.first] = value.second;
        std::string text = readFile(scenarioDirectory() + "/" + run.scenario);
        if (text.empty()) {
            ADD_FAILURE() << "no sipp scenario " << run.scenario;
            return false;
        }
        for (const auto& value : values) {
            std::string key = "@" + value.first + "@";
            for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.second.size()))
                text.replace(at, key.size(), value.second);
        }
        std::smatch left;
        if (std::regex_search(text, left, std::regex("@[A-Z_]+@"))) {
            ADD_FAILURE() << "sipp scenario " << run.scenario << " keeps the placeholder " << left.str();
            return false;
        }
        m_scenarioPath = m_dir + "/" + m_name + ".xml";
        writeFile(m_scenarioPath, text);
        m_messagesPath = m_dir + "/" + m_name + ".messages";
        m_logPath = m_dir + "/" + m_name + ".log";

        // A named path: the loop's list must not point into a temporary.
        const std::string errorsPath = m_dir + "/" + m_name + ".errors";
        std::vector<std::string> argv = {"sipp"};
        if (!run.remote.empty())
            argv.push_back(run.remote);
        for (const char* arg : {"-sf", m_scenarioPath.c_str(), "-i", "127.0.0.1", "-bind_local", "-mi", "127.0.0.1",
                                "-nostdin", "-trace_msg", "-message_file", m_messagesPath.c_str(),
                                "-trace_err", "-error_file", errorsPath.c_str()})
            argv.emplace_back(arg);
        auto add = [&](const char* option, unsigned value) {
            argv.emplace_back(option);
            argv.push_back(std::to_string(value));
        };
        add("-p", m_sipPort);
        add("-cp", m_controlPort);
        add("-mp", m_mediaPort);
        if (run.calls)
            add("-m", run.calls);
        if (run.rate)
            add("-r", run.rate);
        add("-d", run.pauseMs);
        if (run.timeoutSeconds) {
            argv.emplace_back("-timeout");
            argv.push_back(std::to_string(run.timeoutSeconds) + "s");
            argv.emplace_back("-timeout_error");
        }
        if (run.rtpEcho)
            argv.emplace_back("-rtp_echo");
        if (!run.authUser.empty()) {
            argv.insert(argv.end(), {"-au", run.authUser, "-ap", run.authPassword});
        }
        if (!m_process.start(argv, m_dir, m_logPath))
            return false;
        // Until both ports are bound, or it has ended. A UAC that ended is
        // read by wait(), unless it could not bind its ports.
        waitFor([&] { return !m_process.running() || (udpPortBound(m_sipPort) && udpPortBound(m_mediaPort)); });
        if (m_process.running())
            return true;
        return !run.remote.empty() && !portWasTaken();
    }

    unsigned sipPort() const { return m_sipPort; }
    unsigned mediaPort() const { return m_mediaPort; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_sipPort); }
    std::string uri(const std::string& user) const { return "sip:" + user + "@" + address(); }

    // sipp's exit code: 0 when every call went through its scenario, -1 when
    // it was still running at the deadline.
    int wait(std::chrono::milliseconds deadline = std::chrono::seconds(40)) { return m_process.wait(deadline); }
    bool running() { return m_process.running(); }
    void stop() { m_process.stop(); }

    std::string messages() const { return readFile(m_messagesPath); }
    std::string log() const { return readFile(m_logPath) + readFile(m_dir + "/" + m_name + ".errors"); }

    // The SIP messages sipp received, whole, in order.
    std::vector<std::string> received() const
    {
        std::vector<std::string> out;
        const std::string text = messages();
        const std::string marker = " message received [";
        for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            std::size_t start = text.find("\n\n", at);
            if (start == std::string::npos)
                break;
            start += 2;
            std::size_t end = text.find("\n-----------------------------------------------", start);
            out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        }
        return out;
    }
    // How many received messages begin with `startLine`, e.g. "SIP/2.0 180".
    unsigned receivedCount(const std::string& startLine) const
    {
        unsigned n = 0;
        for (const auto& message : received())
            n += message.compare(0, startLine.size(), startLine) == 0;
        return n;
    }
    // Whether sipp has logged a received message that begins with
    // `startLine` within the timeout: it writes its trace a moment after
    // the message came.
    bool waitReceived(const std::string& startLine, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return waitFor([&] { return receivedCount(startLine) > 0; }, timeout);
    }
    // The first received message that begins with `startLine`, or "".
    std::string firstReceived(const std::string& startLine) const
    {
        for (const auto& message : received())
            if (message.compare(0, startLine.size(), startLine) == 0)
                return message;
        return "";
    }

private:
    // Whether a UDP socket is bound to the port, read from the kernel's
    // socket table: a test bind of the port could take it from under sipp.
    static bool udpPortBound(unsigned port)
    {
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X", port);
        std::istringstream table(readFile("/proc/net/udp"));
        std::string line;
        std::getline(table, line); // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            if (fields >> slot >> local && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0)
                return true;
        }
        return false;
    }

    bool portWasTaken() const
    {
        const std::string text = log();
        return text.find("Address already in use") != std::string::npos ||
               text.find("Unable to bind") != std::string::npos;
    }

    std::string m_dir;
    std::string m_name;
    std::string m_scenarioPath;
    std::string m_messagesPath;
    std::string m_logPath;
    unsigned m_sipPort = 0;
    unsigned m_controlPort = 0;
    unsigned m_mediaPort = 0;
    PeerChild m_process;
};

} // namespace W4Test
