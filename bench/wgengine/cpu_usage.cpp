#include "cpu_usage.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <unistd.h>

namespace bench {

double cpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    // The command name in parentheses may hold spaces: count the fields after its closing one.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    constexpr int UserTimeField = 11;  // field 14 of the whole line
    constexpr int SystemTimeField = 12;
    if (fields.size() <= SystemTimeField)
        return -1;
    return double(fields[UserTimeField].toLongLong() + fields[SystemTimeField].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

double opensslChaChaPolyRate()
{
    QProcess openssl;
    openssl.start("openssl", {"speed", "-evp", "chacha20-poly1305", "-bytes", "1420", "-seconds", "2"});
    if (!openssl.waitForFinished(30000))
        return 0;
    // The result line: "ChaCha20-Poly1305  123456.78k" (thousands of bytes per second).
    const QString output = QString::fromLatin1(openssl.readAllStandardOutput());
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^ChaCha20-Poly1305\\s+([0-9.]+)k\\s*$"), QRegularExpression::MultilineOption
                                                                                  | QRegularExpression::CaseInsensitiveOption)
            .match(output);
    return match.hasMatch() ? match.captured(1).toDouble() / 1000.0 : 0;
}

}  // namespace bench
