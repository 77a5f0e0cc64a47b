#pragma once

// kamailio as a loopback SIP registrar and proxy for tests, without a
// database: the configuration is written by the test into its own directory,
// it listens for UDP and TCP on one free port and, given a certificate, for
// TLS on another, and it is stopped by its pid. Every REGISTER is logged with
// its user, User-Agent, Contact, Expires and source, so tests can read what
// the registrar saw.

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>

#include "W4PeerProcess.h"

namespace W4Test {

// Sends a SIP OPTIONS over UDP to the port of the host (an address of this
// host, loopback unless given); whether a SIP response (holding mark when
// one is given) came back within the timeout.
inline bool sipUdpAnswers(uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(300),
                          const std::string& mark = std::string(), const std::string& host = "127.0.0.1") {
    const int fd = Detail::boundSocket(SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    const uint16_t local = Detail::portOf(fd);
    const std::string p = std::to_string(port), l = std::to_string(local);
    const std::string message = "OPTIONS sip:127.0.0.1:" + p + " SIP/2.0\r\n" +
                                "Via: SIP/2.0/UDP 127.0.0.1:" + l + ";branch=z9hG4bK-w4ping" + l + ";rport\r\n" +
                                "Max-Forwards: 70\r\nFrom: <sip:ping@127.0.0.1>;tag=" + l + "\r\n" +
                                "To: <sip:127.0.0.1:" + p + ">\r\nCall-ID: w4ping-" + l + "\r\n" +
                                "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    address.sin_port = htons(port);
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd waiting{fd, POLLIN, 0};
    bool answered = false;
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1) {
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        answered = n > 8 && std::string(buffer, 8) == "SIP/2.0 " &&
                   (mark.empty() || std::string(buffer, static_cast<size_t>(n)).find(mark) != std::string::npos);
    }
    ::close(fd);
    return answered;
}

class Kamailio {
public:
    struct Options {
        // Digest authentication of REGISTER (and of other requests at the
        // proxy); users not in `users` have `password`.
        bool auth = true;
        std::string password = "secret";
        std::map<std::string, std::string> users;
        // REGISTERs of these users are answered "403 Forbidden".
        std::vector<std::string> forbiddenUsers;
        // A TLS listener with this certificate and key when both are set.
        std::string tlsCertificate;
        std::string tlsKey;
        // Routing script lines run for every request, after its checks and
        // the logging of a REGISTER.
        std::string requestRouteHead;
        // Processes per UDP and TCP socket. With more than one, two answers
        // that follow each other closely (a 180 and the 200 or 603 right
        // after it) may be forwarded in either order, which a caller that
        // expects them in order (sipp) takes for a failed call.
        int children = 1;
        // Further top-level lines (modules and their parameters), after the
        // fixture's own.
        std::string globals;
        // The UDP/TCP port and the TLS port of the first try (for tests of
        // the fixture, or a second server of one name); free ones otherwise.
        uint16_t firstPort = 0;
        uint16_t firstTlsPort = 0;
        // The address it listens at (one of the host's).
        std::string address = "127.0.0.1";
    };

    // kamailio cannot be told to take any free port and say which: the
    // ports are chosen free, and another process may take one before
    // kamailio binds it. Then kamailio ends, or what answers is not this
    // kamailio (its replies carry a mark of this start): it is started again
    // on other ports, a few times.
    Kamailio(const boost::filesystem::path& directory, const Options& options)
        : m_dir(directory), m_address(options.address) {
        boost::filesystem::create_directories(m_dir / "run");
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            m_process.stop();
            sipPort = attempt == 0 && options.firstPort ? options.firstPort : freePort();
            tlsPort = 0;
            if (!options.tlsCertificate.empty()) {
                if (attempt == 0 && options.firstTlsPort)
                    tlsPort = options.firstTlsPort;
                else
                    do
                        tlsPort = freePort();
                    while (tlsPort == sipPort);
            }
            m_mark = "w4-registrar-" + std::to_string(::getpid()) + "-" + std::to_string(sipPort) + "-" +
                     std::to_string(attempt);
            writeFile(m_dir / "tls.cfg", tlsConfig(options));
            writeFile(m_dir / "kamailio.cfg", config(options));
            const std::string run = (m_dir / "run").string();
            std::vector<std::string> argv = {"kamailio", "-f", (m_dir / "kamailio.cfg").string(), "-DD", "-E",
                                             "-Y", run, "-w", run, "-P", run + "/kamailio.pid", "-m", "64", "-M", "8"};
            if (!m_process.start(argv, (m_dir / "kamailio.log").string(), m_dir.string()))
                return;
            // Its own answer: every listener is bound by then, as kamailio
            // binds them all before it handles a message.
            started = waitUntil(
                [this] {
                    return !m_process.running() ||
                           sipUdpAnswers(sipPort, std::chrono::milliseconds(300), m_mark, m_address);
                },
                std::chrono::seconds(15));
            started = started && m_process.running() && tcpAnswers(sipPort, m_address) &&
                      (tlsPort == 0 || tcpAnswers(tlsPort, m_address));
            ++attempts;
        }
    }

    ~Kamailio() { stop(); }

    void stop() { m_process.stop(); }
    pid_t pid() const { return m_process.pid(); }
    std::string log() const { return m_process.output(); }

    // "127.0.0.1:<port>" of the UDP/TCP listener and of the TLS listener.
    std::string address() const { return m_address + ":" + std::to_string(sipPort); }
    std::string tlsAddress() const { return m_address + ":" + std::to_string(tlsPort); }

    struct Register {
        std::string user, userAgent, contact, expires, source, protocol, authorization;
    };

    // The REGISTERs kamailio has received, in order.
    std::vector<Register> registers() const {
        std::vector<Register> found;
        const std::string text = log();
        const std::regex line(
            R"(W4REGISTER user=\[([^\]]*)\] ua=\[([^\]]*)\] contact=\[([^\]]*)\] expires=\[([^\]]*)\] auth=\[([^\]]*)\] src=([0-9.:]+)/(\w+))");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            found.push_back(Register{(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[6], (*it)[7], (*it)[5]});
        return found;
    }

    // The Contacts of the user's bindings after the last REGISTER that
    // kamailio took (empty when it holds none, or took none).
    std::vector<std::string> bindings(const std::string& user) const {
        std::vector<std::string> found;
        const std::string text = log();
        const std::regex line(R"(W4BINDINGS user=\[([^\]]*)\] count=\[([0-9]*)\]|W4BINDING user=\[([^\]]*)\] contact=\[([^\]]*)\])");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
            if ((*it)[1].matched && (*it)[1] == user)
                found.clear();
            else if ((*it)[3].matched && (*it)[3] == user)
                found.push_back((*it)[4]);
        }
        return found;
    }

    // Waits until at least count REGISTERs matching the filter were received.
    bool waitRegisters(size_t count, const std::function<bool(const Register&)>& filter,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitUntil(
            [&] {
                size_t n = 0;
                for (const Register& r : registers())
                    n += filter(r) ? 1 : 0;
                return n >= count;
            },
            timeout);
    }

    uint16_t sipPort = 0;
    uint16_t tlsPort = 0;
    bool started = false;
    // How many starts it took.
    int attempts = 0;

private:
    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }

    std::string tlsConfig(const Options& options) const {
        return "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
               "certificate = " + options.tlsCertificate + "\nprivate_key = " + options.tlsKey +
               "\n\n[client:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n";
    }

    std::string config(const Options& options) const {
        const std::string port = std::to_string(sipPort);
        const bool tls = tlsPort != 0;
        std::string c = "#!KAMAILIO\n";
        c += "debug=2\nlog_stderror=yes\nchildren=" + std::to_string(options.children) +
             "\ntcp_children=" + std::to_string(options.children) + "\nauto_aliases=no\n"
             "dns=no\nrev_dns=no\nuse_dns_cache=off\n";
        c += "listen=udp:" + m_address + ":" + port + "\nlisten=tcp:" + m_address + ":" + port + "\n";
        if (tls)
            c += "listen=tls:" + m_address + ":" + std::to_string(tlsPort) + "\nenable_tls=yes\n";
        c += "tcp_accept_no_cl=yes\ntcp_connection_lifetime=3605\n"
             "server_header=\"Server: loopback-registrar " + m_mark + "\"\n"
             "user_agent_header=\"User-Agent: loopback-registrar\"\n";
        for (const char* module : {"tm", "tmx", "sl", "rr", "pv", "maxfwd", "textops", "siputils", "xlog", "sanity",
                                   "usrloc", "registrar", "nathelper", "auth", "htable"})
            c += std::string("loadmodule \"") + module + ".so\"\n";
        if (tls)
            c += "loadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", " + quoted((m_dir / "tls.cfg").string()) +
                 ")\n";
        c += "modparam(\"usrloc\", \"db_mode\", 0)\n"
             "modparam(\"rr\", \"enable_full_lr\", 1)\nmodparam(\"rr\", \"append_fromtag\", 1)\n"
             "modparam(\"nathelper\", \"received_avp\", \"$avp(RECEIVED)\")\n"
             "modparam(\"registrar\", \"received_avp\", \"$avp(RECEIVED)\")\n"
             "modparam(\"nathelper\", \"natping_interval\", 0)\n"
             "modparam(\"htable\", \"htable\", \"users=>size=4;\")\n"
             "modparam(\"htable\", \"htable\", \"forbidden=>size=4;\")\n";
        c += options.globals + "\n";
        c += "request_route {\n"
             "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
             "  if (!sanity_check()) { exit; }\n";
        c += "  if (is_method(\"REGISTER\")) {\n"
             "    xlog(\"L_ERR\", \"W4REGISTER user=[$tU] ua=[$ua] contact=[$ct] expires=[$hdr(Expires)] "
             "auth=[$au] src=$si:$sp/$pr\\n\");\n"
             "  }\n";
        c += options.requestRouteHead + "\n";
        c += "  force_rport();\n"
             "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { route(RELAY); } exit; }\n"
             "  if (!is_method(\"ACK\")) { if (t_precheck_trans()) { t_check_trans(); exit; } t_check_trans(); }\n"
             "  if (has_totag()) {\n"
             "    if (loose_route()) { route(RELAY); exit; }\n"
             "    if (is_method(\"ACK\")) { if (t_check_trans()) { route(RELAY); } exit; }\n"
             "    sl_send_reply(\"404\", \"Not here\"); exit;\n"
             "  }\n"
             "  if (is_method(\"OPTIONS\") && uri==myself && $rU==$null) { sl_send_reply(\"200\", \"Keepalive\"); "
             "exit; }\n"
             "  remove_hf(\"Route\");\n"
             "  if (is_method(\"INVITE|SUBSCRIBE|REFER\")) { record_route(); }\n"
             "  if (is_method(\"REGISTER\") && $sht(forbidden=>$tU) != $null) { sl_send_reply(\"403\", "
             "\"Forbidden\"); exit; }\n"
             "  route(AUTH);\n"
             "  if (is_method(\"REGISTER\")) {\n"
             "    if (proto != UDP) { fix_nated_register(); }\n"
             "    if (!save(\"location\")) { sl_reply_error(); exit; }\n"
             "    xlog(\"L_ERR\", \"W4BINDINGS user=[$tU] count=[0]\\n\");\n"
             "    if (reg_fetch_contacts(\"location\", \"$tu\", \"w4\")) {\n"
             "      $var(i) = 0;\n"
             "      while ($var(i) < $(ulc(w4=>count))) {\n"
             "        xlog(\"L_ERR\", \"W4BINDING user=[$tU] contact=[$(ulc(w4=>addr)[$var(i)])]\\n\");\n"
             "        $var(i) = $var(i) + 1;\n"
             "      }\n"
             "      reg_free_contacts(\"w4\");\n"
             "    }\n"
             "    exit;\n"
             "  }\n"
             "  if (is_method(\"PUBLISH|SUBSCRIBE\")) { sl_send_reply(\"404\", \"Not here\"); exit; }\n"
             "  if ($rU == $null) { sl_send_reply(\"484\", \"Address Incomplete\"); exit; }\n"
             "  if (lookup(\"location\")) { route(RELAY); }\n"
             "  if (uri==myself || $(ru{uri.port}) == \"\") { t_newtran(); t_reply(\"404\", \"Not Found\"); exit; }\n"
             "  route(RELAY);\n"
             "}\n"
             "route[RELAY] { if (!t_relay()) { sl_reply_error(); } exit; }\n";
        c += "route[AUTH] {\n";
        if (options.auth) {
            c += "  if (is_method(\"ACK|CANCEL|PRACK|BYE\")) { return; }\n"
                 "  if ($au != $null && $sht(users=>$au) != $null) { $var(pw) = $sht(users=>$au); }\n"
                 "  else { $var(pw) = " + quoted(options.password) + "; }\n"
                 "  if (is_method(\"REGISTER\")) {\n"
                 "    if (!pv_www_authenticate(\"$td\", \"$var(pw)\", \"0\")) { www_challenge(\"$td\", \"0\"); exit; }\n"
                 "    if ($au != $tU) { sl_send_reply(\"403\", \"Forbidden auth ID\"); exit; }\n"
                 "  } else {\n"
                 "    if (!pv_proxy_authenticate(\"$fd\", \"$var(pw)\", \"0\")) { proxy_challenge(\"$fd\", \"0\"); "
                 "exit; }\n"
                 "    if ($au != $fU) { sl_send_reply(\"403\", \"Forbidden auth ID\"); exit; }\n"
                 "  }\n"
                 "  consume_credentials();\n";
        }
        c += "  return;\n}\n";
        c += "event_route[htable:mod-init] {\n  $var(w4) = 0;\n";
        for (const auto& user : options.users)
            c += "  $sht(users=>" + user.first + ") = " + quoted(user.second) + ";\n";
        for (const auto& user : options.forbiddenUsers)
            c += "  $sht(forbidden=>" + user + ") = 1;\n";
        c += "}\n";
        return c;
    }

    boost::filesystem::path m_dir;
    std::string m_address;
    // In the Server header of its replies: this start's.
    std::string m_mark;
    PeerProcess m_process;
};

} // namespace W4Test
