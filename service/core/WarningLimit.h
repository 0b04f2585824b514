#pragma once

#include <QElapsedTimer>

// Bounds how many warning lines one peer can cause: a few per window; the first line held back
// in a window is announced once, the rest are dropped, so that nobody can fill the journal.
class WarningLimit {
public:
    static constexpr int LinesPerWindow = 20;
    static constexpr qint64 WindowMs = 60000;

    enum class Verdict { Log, AnnounceSuppression, Drop };

    Verdict next();

private:
    QElapsedTimer window;
    int lines = 0;
};
