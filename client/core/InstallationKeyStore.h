#pragma once

#include <QString>
#include <functional>

class QObject;

// The per-installation key for saved passwords, kept in the platform's secure credential store
// (the user's Keychain; the Secret Service on Linux). Never falls back to a plain file.
class InstallationKeyStore {
public:
    // NotFound only when the store answered and holds no such item; a locked store, one that
    // is missing or one that does not answer in time gives Error.
    enum class Result { Ok, NotFound, Error };
    // Why the last request gave Error.
    enum class Failure { None, Locked, Unavailable };

    static constexpr const char* DefaultService = "Kavro Agent";
    static constexpr const char* KeyName = "installation-key";
    // A store that does not answer a request within this time counts as failed. Its unlock
    // prompt is waited for without a limit while it is on screen.
    static constexpr int TimeoutMs = 15000;

    explicit InstallationKeyStore(QString service = QString::fromLatin1(DefaultService), int timeoutMs = TimeoutMs);

    using ReadDone = std::function<void(Result result, const QString& base64Key)>;
    using WriteDone = std::function<void(Result result)>;

    // Start the store's request and return at once: `done` runs on this thread's event loop
    // when the store answers or the time runs out, unless `context` is gone by then. A locked
    // store is asked to unlock first, and its prompt is waited for. A store that cannot be
    // asked at all may answer before these return.
    void readAsync(QObject* context, ReadDone done) const;
    void writeAsync(const QString& base64Key, QObject* context, WriteDone done) const;

    // Runs the store's request to its end on a local event loop (for callers without one of
    // their own; a window must use the asynchronous forms).
    Result read(QString& base64Key) const;
    Result write(const QString& base64Key) const;

    // Calls `unlocked` from the event loop each time the store is found unlocked after a change
    // (another program unlocked it, or the store came up), until the returned object (a child
    // of `context`) is deleted.
    QObject* watchUnlock(QObject* context, std::function<void()> unlocked) const;
    // Called each time a request waits for the store's unlock prompt.
    void setPromptShown(std::function<void()> shown) { promptShown = std::move(shown); }

    QString lastError() const { return error; }
    Failure lastFailure() const { return failure; }

private:
    // Runs `next` once nothing locked stands in the way, else `failed` with the reason set.
    void unlockThen(QObject* context, std::function<void()> next, std::function<void()> failed) const;

    QString service;
    int timeoutMs;
    std::function<void()> promptShown;
    mutable QString error;
    mutable Failure failure = Failure::None;
};
