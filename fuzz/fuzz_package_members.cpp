// libFuzzer target: the member list of a downloaded update package, read before its origin
// signature is checked. A package taken must be exactly its four members, in order, each header
// right after the one before and its contents ending at the end of the file, so that what gpgv is
// fed is the whole package and nothing else; a package refused must say why.
#include "PackageSignature.h"

#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr qint64 FirstHeader = 8;
constexpr qint64 HeaderSize = 60;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// One in-memory file for the whole run, rewritten for each input.
QString inputPath()
{
    static const int descriptor = ::memfd_create("package", MFD_CLOEXEC);
    require(descriptor >= 0);
    return QStringLiteral("/proc/self/fd/%1").arg(descriptor);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = inputPath();
    {
        QFile file(path);
        require(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        require(file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
    }
    QFile package(path);
    require(package.open(QIODevice::ReadOnly));
    QString problem;
    const auto members = PackageSignature::readMembers(package, &problem);
    if (!members) {
        require(!problem.isEmpty());
        return 0;
    }

    require(members->size() == 4);
    require(members->at(0).name == "debian-binary");
    require(members->at(1).name.startsWith("control.tar"));
    require(members->at(2).name.startsWith("data.tar"));
    require(members->at(3).name == "_gpgorigin" && members->at(3).size <= 64 * 1024);
    qint64 header = FirstHeader;
    for (const PackageSignature::Member& member : *members) {
        require(member.size >= 0 && member.offset == header + HeaderSize);
        header = member.offset + member.size + (member.size & 1);
    }
    require(header == qint64(size));
    return 0;
}
