// libFuzzer target: the Device VPN's certificate file, named by an administrator, read through the
// loader as the service reads it. A file the loader takes must give the certificate back, and
// an RSA key back as a key.
#include "CertificateLoader.h"

#include <QSslCertificate>
#include <QSslKey>

#include <cstdlib>
#include <exception>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// One in-memory file for the whole run, rewritten for each input.
int inputFile()
{
    static const int descriptor = ::memfd_create("certificate", MFD_CLOEXEC);
    require(descriptor >= 0);
    return descriptor;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int descriptor = inputFile();
    require(::ftruncate(descriptor, 0) == 0);
    require(::pwrite(descriptor, data, size, 0) == static_cast<ssize_t>(size));
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);

    try {
        const CertificateLoader loader(path.c_str());
        const QSslCertificate certificate = loader.getCertificate();
        require(!certificate.isNull());
        // The key matched the certificate, so it is RSA exactly when the certificate's key is.
        const QSslKey key = loader.getPrivateKey();
        if (certificate.publicKey().algorithm() == QSsl::Rsa)
            require(!key.isNull() && key.algorithm() == QSsl::Rsa && key.type() == QSsl::PrivateKey);
    } catch (const std::exception&) {
        // Refused with a message, as a damaged or mismatched file must be.
    }
    return 0;
}
