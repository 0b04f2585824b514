// libFuzzer target: the output of the programs whose words the service acts on: the stand-in
// tools' "ifconfig IF" and "networksetup -getdnsservers SERVICE", the resolver file, dpkg-deb's
// fields of a downloaded package and gpgv's status lines. The first byte picks the reader.
// Servers read are addresses in their usual form, each from a line of its own; package fields are
// one line each; a signature is taken only when gpgv's own lines say good and valid, and never
// beside a line that refuses it.
#include "AgentPackage.h"
#include "NetworkTexts.h"
#include "PackageSignature.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Every server is an address in its usual form, read from a line of its own after the prefix.
void requireFromLines(const QStringList& servers, const QString& text, const QString& prefix)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    require(servers.size() <= lines.size());
    for (const QString& server : servers) {
        require(!QHostAddress(server).isNull() && QHostAddress(server).toString() == server);
        bool fromALine = false;
        for (const QString& line : lines)
            fromALine = fromALine || (line.startsWith(prefix) && QHostAddress(line.mid(prefix.size())).toString() == server);
        require(fromALine);
    }
}

bool anyLineStartsWith(const QStringList& lines, const QStringList& starts)
{
    for (const QString& line : lines) {
        for (const QString& start : starts) {
            if (line.startsWith(start))
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray output(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const QString text = QString::fromLocal8Bit(output);
    switch (data[0] % 5) {
    case 0:
        if (networktexts::reportsActiveStatus(output))
            require(text.contains(QLatin1String("status")) && text.contains(QLatin1String("active")));
        break;
    case 1:
        requireFromLines(networktexts::listedNameServers(output), text, QString());
        break;
    case 2:
        requireFromLines(networktexts::resolverNameServers(output), text, QStringLiteral("nameserver "));
        break;
    case 3: {
        const AgentPackage::Fields fields = AgentPackage::readFields(output);
        for (const QString& value : {fields.name, fields.architecture, fields.version})
            require(!value.contains(QLatin1Char('\n')) && value == value.trimmed());
        const QString printed = QStringLiteral("Package: %1\nArchitecture: %2\nVersion: %3\n")
                                    .arg(fields.name, fields.architecture, fields.version);
        require(AgentPackage::readFields(printed.toUtf8()) == fields);
        break;
    }
    case 4: {
        const QString status = QString::fromUtf8(output);
        if (!PackageSignature::statusAccepts(status))
            break;
        // gpgv ends every status line with a line feed and escapes any it quotes.
        const QStringList lines = status.split(QLatin1Char('\n'));
        const QStringList pieces = status.split(QRegularExpression(QStringLiteral("[\\r\\n]")));
        require(anyLineStartsWith(pieces, {QStringLiteral("[GNUPG:] GOODSIG ")}));
        require(anyLineStartsWith(pieces, {QStringLiteral("[GNUPG:] VALIDSIG ")}));
        for (const char* refusal : {"BADSIG", "ERRSIG", "EXPSIG", "EXPKEYSIG", "REVKEYSIG"})
            require(!anyLineStartsWith(lines, {QStringLiteral("[GNUPG:] %1 ").arg(QLatin1String(refusal))}));
        break;
    }
    }
    return 0;
}
