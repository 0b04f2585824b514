/*
 * Hooks into Qt's message handling, stores the messages of one category and hands each one on. Qt
 * gives a handler no user data, so the static handler finds its object through a file-wide
 * pointer. The mutex guards the stored entries, which the reading methods copy into a new list.
 */
#include "LogCapture.h"

#include <QMutexLocker>

namespace lab {

namespace {
LogCapture* active = nullptr;
}

LogCapture::LogCapture(QString category)
    : category(std::move(category))
{
    // Set before the handler is installed, so that the first message already finds its object.
    active = this;
    previous = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
    active = nullptr;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    LogCapture* capture = active;
    if (!capture)
        return;
    if (context.category && capture->category == QLatin1String(context.category)) {
        QMutexLocker lock(&capture->mutex);
        capture->entries.append({type, message});
    }
    // The lock has been released by now, so the earlier handler may log or read this capture
    // without a deadlock.
    if (capture->previous)
        capture->previous(type, context, message);
}

QStringList LogCapture::messages(QtMsgType type) const
{
    QMutexLocker lock(&mutex);
    QStringList result;
    for (const Entry& entry : entries) {
        if (entry.type == type)
            result.append(entry.text);
    }
    return result;
}

QStringList LogCapture::significant() const
{
    QMutexLocker lock(&mutex);
    QStringList result;
    for (const Entry& entry : entries) {
        switch (entry.type) {
        case QtInfoMsg: result.append(QStringLiteral("info: ") + entry.text); break;
        case QtWarningMsg: result.append(QStringLiteral("warning: ") + entry.text); break;
        case QtCriticalMsg: result.append(QStringLiteral("critical: ") + entry.text); break;
        default: break;
        }
    }
    return result;
}

void LogCapture::clear()
{
    QMutexLocker lock(&mutex);
    entries.clear();
}

} // namespace lab
