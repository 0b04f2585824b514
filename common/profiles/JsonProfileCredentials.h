#pragma once

#include <QString>

// What the client remembers for a profile of the JSON configuration, keyed by the profile's id.
struct JsonProfileCredentials {
    QString login;
    QString password; // the saved (encrypted) form, never plain text
    bool keepPassword = false;
};
