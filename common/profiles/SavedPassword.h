#pragma once

#include <QString>

// Saved passwords are AES-256-CBC encrypted under a key derived (SHA-256, as EVP_BytesToKey with
// one round and no salt) from a 32-byte per-installation key, and stored as base64 of the
// 16-byte initialisation vector followed by the ciphertext. Failures give empty text.

// Draws a fresh per-installation key, keeps it for this process and returns it as base64.
QString generateGlobalPassword();
// Takes a per-installation key given as base64 of exactly 32 bytes; otherwise keeps the old one.
bool setGlobalPassword(const QString& base64Key);
// A key is set: passwords can be saved in this run.
bool hasGlobalPassword();
// Until a key is set both refuse: an empty result and a warning.
QString encryptAES(const QString& plainText);
QString decryptAES(const QString& savedText);
