#pragma once

// A certificate authority made by a test with openssl, and server
// certificates it signs, all in the test's own directory.

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

#include "W4TestSupport.h"

namespace W4Test {

class CertificateAuthority {
public:
    // Makes the CA's key and self-signed certificate in directory/name.
    CertificateAuthority(const boost::filesystem::path& directory, const std::string& name = "Test CA")
        : m_dir(directory) {
        boost::filesystem::create_directories(m_dir);
        m_ok = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 -subj '/CN=" + name + "'" +
                   " -keyout '" + key() + "' -out '" + certificate() + "'" +
                   " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    }

    bool ok() const { return m_ok; }
    std::string certificate() const { return (m_dir / "ca.pem").string(); }
    std::string key() const { return (m_dir / "ca.key").string(); }

    struct Issued {
        std::string certificate;
        std::string key;
        bool ok = false;
    };

    // A server certificate for the loopback address, signed by this CA; with
    // an empty subjectAltName, a certificate without that extension.
    Issued issue(const std::string& name, const std::string& commonName = "127.0.0.1",
                 const std::string& subjectAltName = "IP:127.0.0.1,DNS:localhost") const {
        Issued issued;
        issued.key = (m_dir / (name + ".key")).string();
        issued.certificate = (m_dir / (name + ".pem")).string();
        const std::string request = (m_dir / (name + ".csr")).string();
        const std::string extensions = (m_dir / (name + ".ext")).string();
        writeFile(extensions, (subjectAltName.empty() ? "" : "subjectAltName=" + subjectAltName + "\n") +
                                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n");
        issued.ok = run("openssl req -newkey rsa:2048 -nodes -sha256 -subj '/CN=" + commonName + "' -keyout '" +
                        issued.key + "' -out '" + request + "'") &&
                    run("openssl x509 -req -in '" + request + "' -CA '" + certificate() + "' -CAkey '" + key() +
                        "' -CAcreateserial -days 2 -sha256 -extfile '" + extensions + "' -out '" +
                        issued.certificate + "'");
        return issued;
    }

private:
    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    boost::filesystem::path m_dir;
    bool m_ok = false;
};

} // namespace W4Test
