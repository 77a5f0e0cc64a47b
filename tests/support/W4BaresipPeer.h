// baresip as a headless SIP peer of a test: null audio (a sine as capture,
// playback to a bridge nobody reads), one account, JSON control and events
// over its ctrl_tcp module, optional TLS with a certificate and CA the test
// made, optional mandatory SRTP (SDES). Started on free loopback ports in
// the test's own directory and stopped by its pid.
#pragma once

#include "W4PeerChild.h"
#include "W4TestSupport.h"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace W4Test {

struct BaresipOptions {
    std::string user = "peer";
    std::string password = "secret";
    // The account's transport: "udp", "tcp" or "tls".
    std::string transport = "udp";
    // A proxy to register with and send every request through, e.g.
    // "sip:127.0.0.1:5060" or "sip:127.0.0.1:5061;transport=tls"; empty:
    // no registration, requests go straight to their target.
    std::string outbound;
    // PEM with the certificate and its key, for TLS (baresip's
    // sip_certificate); the CA file the peer trusts (sip_cafile).
    std::string certificate;
    std::string caFile;
    bool srtpMandatory = false;
    bool autoAnswer = true;
    std::string codecs = "pcmu,pcma";
    double sineHz = 440;
    // Writes every SIP message into the log (baresip -s).
    bool sipTrace = false;
    // How long start waits before it connects to the control port (for the
    // fixture's own test of a registration that is over before that).
    std::chrono::milliseconds controlDelay{0};
};

// One ctrl_tcp message: an event or a command's response.
struct BaresipMessage {
    std::string text; // the JSON text
    bool event = false;
    std::string type;  // events: CALL_ESTABLISHED, CALL_DTMF_START, ...
    std::string param; // events: the parameter; responses: "data"
    bool ok = false;   // responses
};

// Reads the text value of a top-level "key" of a flat JSON object; "" when
// absent. Enough for baresip's events, whose values are strings or booleans.
inline std::string baresipJsonField(const std::string& json, const std::string& key)
{
    std::string quoted = "\"" + key + "\"";
    std::size_t at = json.find(quoted);
    if (at == std::string::npos)
        return "";
    at = json.find(':', at + quoted.size());
    if (at == std::string::npos)
        return "";
    ++at;
    while (at < json.size() && json[at] == ' ')
        ++at;
    if (at < json.size() && json[at] != '"') {
        std::size_t end = json.find_first_of(",}", at);
        return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    std::string value;
    for (++at; at < json.size() && json[at] != '"'; ++at) {
        if (json[at] == '\\' && at + 1 < json.size())
            ++at;
        value += json[at];
    }
    return value;
}

class BaresipPeer {
public:
    explicit BaresipPeer(std::string workDir, std::string name = "baresip")
        : m_dir(std::move(workDir) + "/" + name)
    {
    }
    ~BaresipPeer() { stop(); }
    BaresipPeer(const BaresipPeer&) = delete;
    BaresipPeer& operator=(const BaresipPeer&) = delete;

    // Starts baresip and connects to its control port; with an outbound
    // proxy, waits until the account has registered.
    bool start(const BaresipOptions& options)
    {
        m_options = options;
        boost::filesystem::create_directories(m_dir);
        boost::filesystem::create_directories(m_dir + "/snd");
        // SIP on the first port (UDP and TCP), TLS on the next one.
        m_sipPort = freeLoopbackPortBlock(2);
        m_controlPort = freeLoopbackPort();
        unsigned rtp = freeLoopbackPortBlock(20);
        if (!m_sipPort || !m_controlPort || !rtp)
            return false;
        std::string config =
            "poll_method\t\tepoll\n"
            "sip_listen\t\t127.0.0.1:" + std::to_string(m_sipPort) + "\n"
            "net_interface\t\t127.0.0.1\n"
            "dns_server\t\t127.0.0.1:53\n"
            "call_local_timeout\t120\n"
            "call_max_calls\t\t4\n"
            "audio_player\t\taubridge,null\n"
            "audio_source\t\tausine," + std::to_string(int(options.sineHz)) + "\n"
            "ausrc_srate\t\t48000\n"
            "ausrc_channels\t\t2\n"
            "audio_alert\t\taubridge,null\n"
            "audio_level\t\tno\n"
            "rtp_ports\t\t" + std::to_string(rtp) + "-" + std::to_string(rtp + 19) + "\n"
            "jitter_buffer_delay\t5-10\n"
            "module_path\t\t/usr/lib/baresip/modules\n"
            "module\t\t\tg711.so\n"
            "module\t\t\tgsm.so\n"
            "module\t\t\tausine.so\n"
            "module\t\t\taubridge.so\n"
            "module\t\t\tsndfile.so\n"
            "snd_path\t\t" + m_dir + "/snd\n"
            "module\t\t\tsrtp.so\n"
            "module_tmp\t\tuuid.so\n"
            "module_tmp\t\taccount.so\n"
            "module_app\t\tmenu.so\n"
            "module_app\t\tctrl_tcp.so\n"
            "ctrl_tcp_listen\t\t127.0.0.1:" + std::to_string(m_controlPort) + "\n";
        if (!options.certificate.empty())
            config += "sip_certificate\t\t" + options.certificate + "\n";
        if (!options.caFile.empty())
            config += "sip_cafile\t\t" + options.caFile + "\n";
        writeFile(m_dir + "/config", config);

        std::string aor = "<sip:" + options.user + "@127.0.0.1";
        if (options.transport != "udp")
            aor += ";transport=" + options.transport;
        aor += ">;auth_pass=" + options.password;
        if (!options.outbound.empty())
            aor += ";outbound=\"" + options.outbound + "\";regint=300";
        else
            aor += ";regint=0";
        aor += std::string(";answermode=") + (options.autoAnswer ? "auto" : "manual");
        if (options.srtpMandatory)
            aor += ";mediaenc=srtp-mand";
        aor += ";audio_codecs=" + options.codecs + "\n";
        writeFile(m_dir + "/accounts", aor);
        writeFile(m_dir + "/contacts", "");

        std::vector<std::string> argv = {"baresip", "-f", m_dir};
        if (options.sipTrace)
            argv.push_back("-s");
        if (!m_process.start(argv, m_dir, m_dir + "/baresip.log"))
            return false;
        std::this_thread::sleep_for(options.controlDelay);
        if (!waitFor([&] { return !m_process.running() || connectControl(); }) || m_fd < 0)
            return false;
        if (!options.outbound.empty())
            return waitRegistered(std::chrono::seconds(10));
        return true;
    }

    void stop()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_process.stop();
    }

    pid_t pid() const { return m_process.pid(); }
    unsigned sipPort() const { return m_sipPort; }
    unsigned tlsPort() const { return m_sipPort + 1; }
    // The address to call this peer at directly, in its own transport.
    std::string uri() const
    {
        if (m_options.transport == "tls")
            return "sip:" + m_options.user + "@127.0.0.1:" + std::to_string(tlsPort()) + ";transport=tls";
        std::string uri = "sip:" + m_options.user + "@127.0.0.1:" + std::to_string(sipPort());
        return m_options.transport == "tcp" ? uri + ";transport=tcp" : uri;
    }
    std::string soundDirectory() const { return m_dir + "/snd"; }
    std::string log() const { return readFile(m_dir + "/baresip.log"); }

    // Runs a menu command ("dial", "accept", "hangup", "sndcode", ...) and
    // returns its response; a response with ok false when none came.
    BaresipMessage command(const std::string& name, const std::string& params = "",
                           std::chrono::milliseconds deadline = std::chrono::seconds(5))
    {
        std::string token = "t" + std::to_string(++m_tokens);
        std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"" + token + "\"}";
        std::string frame = std::to_string(json.size()) + ":" + json + ",";
        if (m_fd < 0 || ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
            return BaresipMessage();
        return take([&](const BaresipMessage& m) { return !m.event && baresipJsonField(m.text, "token") == token; },
                    deadline, false);
    }

    // The first event of `type` not yet taken, waiting for it; an empty
    // message (event false) when none came in time.
    BaresipMessage waitEvent(const std::string& type, std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        return take([&](const BaresipMessage& m) { return m.event && m.type == type; }, deadline, true);
    }

    // Every event received so far, taken or not.
    std::vector<BaresipMessage> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    // The registration may be over before the control connection is made,
    // and its event gone with it: the event or the account's state, asked
    // for with "reginfo", tells.
    bool waitRegistered(std::chrono::milliseconds deadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (command("reginfo").param.find("[32mOK") != std::string::npos)
                return true;
            if (waitEvent("REGISTER_OK", std::chrono::milliseconds(250)).event)
                return true;
            if (!m_process.running())
                return false;
        }
        return false;
    }

    bool connectControl()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(std::uint16_t(m_controlPort));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return false;
        }
        m_fd = fd;
        m_stop = false;
        m_reader = std::thread([this] { read(); });
        return true;
    }

    void read()
    {
        std::string buffer;
        char chunk[4096];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buffer.append(chunk, std::size_t(n));
            for (;;) {
                std::size_t colon = buffer.find(':');
                if (colon == std::string::npos)
                    break;
                std::size_t length = std::strtoul(buffer.c_str(), nullptr, 10);
                if (buffer.size() < colon + 1 + length + 1)
                    break;
                BaresipMessage message;
                message.text = buffer.substr(colon + 1, length);
                buffer.erase(0, colon + 1 + length + 1);
                message.event = baresipJsonField(message.text, "event") == "true";
                message.type = baresipJsonField(message.text, "type");
                message.param = baresipJsonField(message.text, message.event ? "param" : "data");
                message.ok = baresipJsonField(message.text, "ok") == "true";
                std::lock_guard<std::mutex> lock(m_mutex);
                if (message.event)
                    m_events.push_back(message);
                m_pending.push_back(std::move(message));
                m_arrived.notify_all();
            }
        }
    }

    template <typename Match>
    BaresipMessage take(Match match, std::chrono::milliseconds deadline, bool event)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        BaresipMessage found;
        m_arrived.wait_for(lock, deadline, [&] {
            for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
                if (match(*it)) {
                    found = *it;
                    m_pending.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::string m_dir;
    BaresipOptions m_options;
    unsigned m_sipPort = 0;
    unsigned m_controlPort = 0;
    int m_fd = -1;
    unsigned m_tokens = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<BaresipMessage> m_pending;
    std::vector<BaresipMessage> m_events;
    PeerChild m_process;
};

} // namespace W4Test
