#pragma once

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// A copy of foundation_probe in a fresh folder that every user may enter and run (the build
// tree may not be reachable for an unprivileged user), so the probe's neighbours are ours too.
struct ProbeCopy {
    QTemporaryDir dir;
    QString program;

    bool create()
    {
        if (!dir.isValid())
            return false;
        const QString source = qEnvironmentVariable("FOUNDATION_PROBE");
        program = dir.filePath(QStringLiteral("foundation_probe"));
        const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
            | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        return !source.isEmpty() && QFile::copy(source, program) && QFile::setPermissions(program, everyone)
            && QFile::setPermissions(dir.path(), everyone);
    }
};
