#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace lab {

// Records the messages logged in one category while it lives, in order and from any thread,
// and still passes every message on to the handler that was installed before it.
// Only one may live at a time.
class LogCapture {
public:
    explicit LogCapture(QString category);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages of the given type, oldest first.
    QStringList messages(QtMsgType type) const;
    // Info, warning and critical messages (debug left out), as "info: text" and so on.
    QStringList significant() const;
    void clear();

private:
    struct Entry {
        QtMsgType type;
        QString text;
    };
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QString category;
    mutable QMutex mutex;
    QList<Entry> entries;
    QtMessageHandler previous = nullptr;
};

} // namespace lab
