#pragma once

#include "JsonProfileCredentials.h"
#include "ProfileInfoBase.h"

#include <QHash>

// A profile authorized by login and password. The password is plain text in memory only.
class ProfileInfo : public ProfileInfoBase {
public:
    // With `passwordIsEncrypted` the password is given in its saved form and is decrypted
    // (a failure leaves it empty).
    ProfileInfo(const QString& login, const QString& host, bool autoConnect, const QString& password,
                bool keepPassword, bool passwordIsEncrypted);
    explicit ProfileInfo(const QString& host);
    ProfileInfo(CustomConfig::ProfileConfig& entry, const QHash<QString, JsonProfileCredentials>& credentials);

    void setLoginFromJsonConfig(const CustomConfig::ProfileConfig& entry,
                                QHash<QString, JsonProfileCredentials>& credentials);
    // The saved form; empty when the password is not kept or empty. A saved password that could
    // not be read keeps its saved form until a new one can be saved in its place.
    QString getEncryptedPassword() const;
    // A saved password is kept but could not be read (no key for it yet), and none was typed.
    bool hasUnreadablePassword() const { return !unreadablePassword.isEmpty() && password.isEmpty(); }
    // Reads such a password again, once the key is there; true when it now reads.
    bool readSavedPasswordAgain();

    bool isValid() const override;
    void saveProfile(QSettings& settings) const override;

    QString password;
    bool keepPassword = false;

private:
    void takeSavedPassword(const QString& saved);

    // The saved form of a password that could not be decrypted (another key, a locked store).
    QString unreadablePassword;
    bool isReadOnlyEntry() const;
};
