/*
 * Records a benchmark run by pointing the standard output at a temporary file. start() opens the
 * results file and redirects; finish() restores the output, replays what was caught and, after a
 * successful run, appends it as one entry. A non-null m_caught marks the time between the two.
 */
#include "results_file.h"

#include <QRegularExpression>

#include <unistd.h>

namespace bench {

namespace {

// A shell word as it could be typed again: quoted when it holds anything but plain characters.
QString shellWord(const QString &word)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    // Inside single quotes a quote must be closed, escaped and reopened: it's becomes 'it'\''s'.
    // An empty word is quoted as well, since the pattern needs at least one character.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

}  // namespace

QByteArray formatResultsEntry(const ResultsEntry &entry)
{
    QStringList words;
    for (const QString &word : entry.command)
        words.append(shellWord(word));
    QByteArray report = entry.report;
    // The closing fence has to start on a line of its own.
    if (!report.isEmpty() && !report.endsWith('\n'))
        report.append('\n');
    return "\n## " + entry.started.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toUtf8() + " UTC, " +
           QByteArray::number(entry.cores) + " cores, load " + QByteArray::number(entry.loadAtStart, 'f', 2) +
           " at the start, " + QByteArray::number(entry.loadAtEnd, 'f', 2) + " at the end\n\n`" +
           words.join(QLatin1Char(' ')).toUtf8() + "`\n\n```\n" + report + "```\n";
}

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const double load = file.readLine().split(' ').value(0).toDouble(&ok);
    return ok ? load : -1;
}

ResultsRecorder::ResultsRecorder(const QString &path, const QStringList &command) : m_file(path)
{
    m_entry.command = command;
}

ResultsRecorder::~ResultsRecorder()
{
    QString ignored;
    // A run left early still gets its output shown, but no entry.
    if (m_caught != nullptr)
        finish(false, &ignored);
}

bool ResultsRecorder::start(QString *error)
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = QStringLiteral("cannot append to %1: %2").arg(m_file.fileName(), m_file.errorString());
        return false;
    }
    // Text already buffered must go to the real output before the descriptor changes.
    std::fflush(stdout);
    m_caught = std::tmpfile();
    m_savedOutput = m_caught != nullptr ? ::dup(STDOUT_FILENO) : -1;
    // Replacing the descriptor itself also catches what child processes print when they inherit
    // it.
    if (m_savedOutput < 0 || ::dup2(::fileno(m_caught), STDOUT_FILENO) < 0) {
        if (m_savedOutput >= 0)
            ::close(m_savedOutput);
        if (m_caught != nullptr)
            std::fclose(m_caught);
        m_savedOutput = -1;
        m_caught = nullptr;
        *error = QStringLiteral("cannot catch the standard output");
        return false;
    }
    m_entry.started = QDateTime::currentDateTimeUtc();
    m_entry.cores = int(::sysconf(_SC_NPROCESSORS_ONLN));
    m_entry.loadAtStart = loadAverage();
    return true;
}

bool ResultsRecorder::finish(bool succeeded, QString *error)
{
    // Nothing is caught before start() or after an earlier finish(), so a repeated call does
    // nothing.
    if (m_caught == nullptr)
        return true;
    m_entry.loadAtEnd = loadAverage();
    // What is still buffered belongs to the run, so it goes to the temporary file before the
    // descriptor is put back.
    std::fflush(stdout);
    ::dup2(m_savedOutput, STDOUT_FILENO);
    ::close(m_savedOutput);
    std::rewind(m_caught);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_caught)) > 0;) {
        m_entry.report.append(buffer, qsizetype(n));
        std::fwrite(buffer, 1, n, stdout);
    }
    std::fflush(stdout);
    std::fclose(m_caught);
    m_caught = nullptr;
    if (!succeeded)
        return true;
    const QByteArray text = formatResultsEntry(m_entry);
    // QFile buffers writes, so a full disk may show only at the flush.
    if (m_file.write(text) != text.size() || !m_file.flush()) {
        *error = QStringLiteral("cannot append to %1: %2").arg(m_file.fileName(), m_file.errorString());
        return false;
    }
    return true;
}

}  // namespace bench
