#pragma once

#include <QString>

// The per-installation key for saved passwords, kept in the platform's secure credential store
// (the user's Keychain; the Secret Service on Linux). Never falls back to a plain file.
class InstallationKeyStore {
public:
    // NotFound only when the store answered and holds no such item; a locked store, one that
    // is missing or one that does not answer in time gives Error.
    enum class Result { Ok, NotFound, Error };

    static constexpr const char* DefaultService = "Kavro Agent";
    static constexpr const char* KeyName = "installation-key";
    // A store that does not answer within this time counts as failed.
    static constexpr int TimeoutMs = 15000;

    explicit InstallationKeyStore(QString service = QString::fromLatin1(DefaultService), int timeoutMs = TimeoutMs);

    // Runs the store's request to its end on a local event loop.
    Result read(QString& base64Key) const;
    Result write(const QString& base64Key) const;

    QString lastError() const { return error; }

private:
    QString service;
    int timeoutMs;
    mutable QString error;
};
