// Trusted root certificates from the system's OpenSSL trust store (the bundle
// of the ca-certificates package, or the file SSL_CERT_FILE names, as OpenSSL
// itself reads it).

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "W4CAList.h"
#include "W4Log.h"
#include "W4Util.h"

namespace W4 {
namespace Util {

namespace {

std::string trustStoreFile() {
    const char* variable = std::getenv(X509_get_default_cert_file_env());
    return variable && *variable ? variable : X509_get_default_cert_file();
}

void retrieveSystemRootCACertificates(CAList& list) {
    W4_TRACE_STATIC("");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(trustStoreFile().c_str(), "r"), std::fclose);
    if (!file)
        return;
    while (X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        int length = i2d_X509(certificate, &der);
        if (length > 0)
            list.append(reinterpret_cast<const char*>(der), static_cast<unsigned>(length));
        OPENSSL_free(der);
        X509_free(certificate);
    }
}

} // namespace

void retrieveRootCACertificates(const boost::filesystem::path& destination) {
    W4_TRACE_STATIC("destination = " << destination);
    CAList list(destination);
    retrieveSystemRootCACertificates(list);
}

} // namespace Util
} // namespace W4
