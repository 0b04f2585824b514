#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace bench {

// One run as a results file keeps it: when and where it ran, what was typed, what it printed.
struct ResultsEntry {
    QDateTime started;  // UTC
    int cores = 0;
    double loadAtStart = 0;  // one-minute load average
    double loadAtEnd = 0;
    QStringList command;  // the program's name and its arguments
    QByteArray report;    // the run's standard output
};

// The entry as a Markdown section: a dated heading with cores and load, the command, the report.
QByteArray formatResultsEntry(const ResultsEntry &entry);

// The one-minute load average, -1 when /proc does not tell.
double loadAverage();

// --results FILE: opened for appending before the run (a wrong path fails before any
// measurement), the run's standard output caught in a temporary file meanwhile, and on finish
// shown as ever and, for a run that succeeded, appended to FILE as one entry.
class ResultsRecorder {
public:
    ResultsRecorder(const QString &path, const QStringList &command);
    ~ResultsRecorder();
    ResultsRecorder(const ResultsRecorder &) = delete;
    ResultsRecorder &operator=(const ResultsRecorder &) = delete;

    // False, with the reason, when the file cannot be appended to or the output not caught.
    bool start(QString *error);
    // Puts the standard output back and shows what the run printed; appends it when the run
    // succeeded. False, with the reason, when the entry could not be written.
    bool finish(bool succeeded, QString *error);

private:
    QFile m_file;
    ResultsEntry m_entry;
    std::FILE *m_caught = nullptr;
    int m_savedOutput = -1;
};

}  // namespace bench
