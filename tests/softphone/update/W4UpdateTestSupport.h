#pragma once

// Update packages made with zip, version directories, a certificate
// authority made with openssl, and a loopback HTTP(S) server in python that
// serves packages, errors and slow bodies.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "W4ServiceFixture.h"
#include "W4TestSupport.h"

namespace W4Test {

// Bytes free on path's file system; 0 when it cannot be read.
inline uint64_t freeBytes(const boost::filesystem::path& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0)
        return 0;
    return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

// The least free space that path's file system had while the object lived,
// sampled every millisecond.
class FreeSpaceWatch {
public:
    explicit FreeSpaceWatch(const boost::filesystem::path& path) : m_least(freeBytes(path)) {
        m_thread = std::thread([this, path] {
            while (!m_stop) {
                m_least = std::min<uint64_t>(m_least, freeBytes(path));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~FreeSpaceWatch() { stop(); }
    uint64_t least() {
        stop();
        return m_least;
    }

private:
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_least;
    std::thread m_thread;
};

const std::string PackageName = "TalvoSoftphone-Mac.zip";

// GET /<route>/TalvoSoftphone-Mac.zip with route:
//   ok             the package, with its length
//   pkg/<file>     the file of that name beside the package
//   stall          half of a body, then nothing for two minutes
//   silent         no answer at all for two minutes
//   notzip         a body that is no zip archive
//   redirect       a redirect to /ok/...
//   redirect-file  a redirect to a file: URL of the package
//   slow           a 10 MB body trickling until the client goes
//   trickle        a 10 MB body at 300 bytes a second until the client goes
//   huge           a body announced as 10 GiB, sent as fast as the client takes it
//   endless        a chunked body without end, as fast as the client takes it
//   gate/<file>    the file beside the package, once a second request for it
//                  has come (or after 20 s), to both at once
// anything else is 404. Each request's path is appended to <portfile>.log.
const char* const ServerScript = R"PY(
import http.server, os, socketserver, ssl, sys, threading, time

package, port_file = sys.argv[1], sys.argv[2]
NAME = "TalvoSoftphone-Mac.zip"

gate = threading.Condition()
arrivals = {}

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(port_file + ".log", "a") as log:
            log.write(self.path + "\n")
        route, _, name = self.path.rpartition("/")
        if name != NAME:
            return self.reply(404, b"not found")
        if route == "/ok":
            with open(package, "rb") as f:
                return self.reply(200, f.read())
        if route.startswith("/pkg/") and "/" not in route[5:]:
            path = os.path.join(os.path.dirname(package), route[5:])
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    return self.reply(200, f.read())
        if route.startswith("/gate/") and "/" not in route[6:]:
            with gate:
                arrivals[route] = arrivals.get(route, 0) + 1
                gate.notify_all()
                gate.wait_for(lambda: arrivals[route] >= 2, timeout=20)
            with open(os.path.join(os.path.dirname(package), route[6:]), "rb") as f:
                return self.reply(200, f.read())
        if route in ("/trickle", "/huge", "/endless"):
            self.send_response(200)
            if route == "/endless":
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(10 * 1024 * 1024 if route == "/trickle" else 10 << 30))
            self.end_headers()
            block = b"z" * (30 if route == "/trickle" else 1 << 20)
            if route == "/endless":
                block = b"%x\r\n" % len(block) + block + b"\r\n"
            deadline = time.monotonic() + 120
            try:
                while time.monotonic() < deadline:
                    self.wfile.write(block)
                    self.wfile.flush()
                    if route == "/trickle":
                        time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
            return
        if route == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "20000")
            self.end_headers()
            self.wfile.write(b"x" * 10000)
            self.wfile.flush()
            time.sleep(120)
            self.close_connection = True
            return
        if route == "/silent":
            time.sleep(120)
            self.close_connection = True
            return
        if route == "/notzip":
            return self.reply(200, b"this is not a zip archive\n" * 40)
        if route == "/redirect":
            return self.reply(302, headers=[("Location", "/ok/" + NAME)])
        if route == "/redirect-file":
            return self.reply(302, headers=[("Location", "file://" + package)])
        if route == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", str(10 * 1024 * 1024))
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"x" * 512)
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
            return
        return self.reply(404, b"not found")

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)PY";

// The package server, on 127.0.0.1 and a port the system picked; stopped
// with the object. With a certificate and key it speaks HTTPS.
class PackageServer {
public:
    PackageServer(const boost::filesystem::path& package, const boost::filesystem::path& certificate = {},
                  const boost::filesystem::path& key = {}) {
        writeFile(m_dir / "server.py", ServerScript);
        const std::string portFile = (m_dir / "port").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (certificate.empty())
                ::execlp("python3", "python3", (m_dir / "server.py").c_str(), package.c_str(), portFile.c_str(),
                         static_cast<char*>(nullptr));
            else
                ::execlp("python3", "python3", (m_dir / "server.py").c_str(), package.c_str(), portFile.c_str(),
                         certificate.c_str(), key.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 1200 && !boost::filesystem::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_port = readFile(portFile);
    }
    ~PackageServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    PackageServer(const PackageServer&) = delete;
    PackageServer& operator=(const PackageServer&) = delete;

    const std::string& port() const { return m_port; }
    // The paths requested so far, one a line.
    std::string requests() const { return readFile(m_dir / "port.log"); }

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    std::string m_port;
};

// A loopback port nothing listens on (it was free a moment ago).
inline std::string closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return std::to_string(ntohs(address.sin_port));
}

// Writes dir/unzip, a wrapper that runs the shell lines, then the real unzip
// with its arguments ("$unzip" names the real one in the lines); answers a
// PATH that finds the wrapper before it.
inline std::string unzipWrapper(const boost::filesystem::path& dir, const std::string& lines) {
    const std::string unzip = commandOutput("command -v unzip | tr -d '\\n'");
    boost::filesystem::create_directories(dir);
    writeFile(dir / "unzip", "#!/bin/sh\nunzip='" + unzip + "'\n" + lines + "exec \"$unzip\" \"$@\"\n");
    boost::filesystem::permissions(dir / "unzip", boost::filesystem::perms(0755));
    const char* path = std::getenv("PATH");
    return dir.string() + ":" + (path ? path : "/usr/bin:/bin");
}

const std::string ServiceProgram = "TalvoSoftphoneService";
const std::string TrayProgram = "TalvoSoftphoneTray.app/Contents/MacOS/TalvoSoftphoneTray";

// Writes the tree of a small version into dir: both programs, executable, and
// a data file.
inline void makeVersionTree(const boost::filesystem::path& tree, const std::string& name) {
    boost::filesystem::create_directories(tree / "lib");
    boost::filesystem::create_directories((tree / TrayProgram).parent_path());
    writeFile(tree / ServiceProgram, "#!/bin/sh\necho " + name + "\n");
    writeFile(tree / TrayProgram, "#!/bin/sh\ncat\n");
    commandOutput("chmod 755 '" + (tree / ServiceProgram).string() + "' '" + (tree / TrayProgram).string() + "'");
    writeFile(tree / "lib" / "data.txt", std::string(3000, 'd'));
}

// Zips the tree into package, keeping links as links.
inline void zipTree(const boost::filesystem::path& tree, const boost::filesystem::path& package) {
    commandOutput("cd '" + tree.string() + "' && zip -q -r -y '" + package.string() + "' .");
}

// Makes dir/<name> with zip from a small program tree; answers its path.
inline boost::filesystem::path makePackage(const boost::filesystem::path& dir, const std::string& name) {
    const boost::filesystem::path tree = dir / (name + ".tree");
    makeVersionTree(tree, name);
    const boost::filesystem::path package = dir / name;
    zipTree(tree, package);
    return package;
}

// Installs a package as a valid version directory, as the service would.
inline void installVersion(const boost::filesystem::path& binDir, const std::string& version,
                           const boost::filesystem::path& package) {
    const boost::filesystem::path target = binDir / version;
    commandOutput("unzip -q -o -d '" + target.string() + "' '" + package.string() + "' && unzip -l '" +
                  package.string() + "' > '" + (target / "filelist.txt").string() + "'");
}

// A certificate authority and a server certificate it signed for 127.0.0.1,
// and another authority that signed nothing.
struct TestAuthority {
    explicit TestAuthority(const boost::filesystem::path& dir)
        : ca(dir / "ca.pem"), otherCa(dir / "other-ca.pem"), certificate(dir / "server.pem"), key(dir / "server.key") {
        const std::string d = dir.string();
        writeFile(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
        commandOutput("cd '" + d + "' && "
                      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                      "-subj '/CN=W4 Test CA' 2>/dev/null && "
                      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                      "-subj '/CN=127.0.0.1' 2>/dev/null && "
                      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                      "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null && "
                      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 "
                      "-subj '/CN=W4 Other CA' 2>/dev/null");
    }
    boost::filesystem::path ca, otherCa, certificate, key;
};

const std::string Ready = R"({"event":{"data":["1.4090.0"],"name":"ready","objectId":"softphone"}})";

inline std::string finished(const std::string& error, const std::string& version) {
    return R"({"event":{"data":[")" + error + R"(",")" + version +
           R"("],"name":"downloadFinished","objectId":"softphone"}})";
}

// The names in dir.
inline std::vector<std::string> tempFiles(const boost::filesystem::path& dir) {
    std::vector<std::string> names;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    return names;
}

// The service with a temporary directory of the test's choice and a bin
// directory of its own, or the one that __W4_PRODUCT_BIN_DIR names in
// environment; binary may be a wrapper that runs the service.
struct UpdateService : ServiceProcess {
    explicit UpdateService(const boost::filesystem::path& tmp, std::map<std::string, std::string> environment = {},
                           const std::string& binary = serviceBinary())
        : ServiceProcess(binary, withTmp(tmp, environment)) {
        const auto shared = environment.find("__W4_PRODUCT_BIN_DIR");
        m_bin = shared != environment.end() && !shared->second.empty() ? boost::filesystem::path(shared->second)
                                                                         : dir / "bin";
        boost::filesystem::create_directories(bin());
        auto ready = client.receive(std::chrono::seconds(20));
        EXPECT_EQ(Ready, ready ? *ready : "<nothing>");
    }
    static std::map<std::string, std::string> withTmp(const boost::filesystem::path& tmp,
                                                      std::map<std::string, std::string> env) {
        boost::filesystem::create_directories(tmp);
        env["TMPDIR"] = tmp.string();
        return env;
    }

    const boost::filesystem::path& bin() const { return m_bin; }

    // The answer's "response" part to "download".
    std::string download(const std::string& argsJson) {
        const std::string id = std::to_string(++nextId);
        const std::string answer = call(id, "softphone", "download", "post", argsJson);
        const std::string prefix = R"({"hostId":"h","id":")" + id + R"(","response":)";
        if (answer.rfind(prefix, 0) != 0)
            return "<not a response: " + answer + ">";
        return answer.substr(prefix.size(), answer.size() - prefix.size() - 1);
    }
    std::string download(const std::string& url, const std::string& version) {
        return download(R"({"url":")" + url + R"(","version":")" + version + R"("})");
    }

    // The entries of the bin directory, by name.
    std::set<std::string> versions() const {
        std::set<std::string> names;
        for (boost::filesystem::directory_iterator it(bin()), end; it != end; ++it)
            names.insert(it->path().filename().string());
        return names;
    }

    int nextId = 0;

private:
    boost::filesystem::path m_bin;
};

} // namespace W4Test
