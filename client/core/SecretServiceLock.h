#pragma once

#include <QString>
#include <functional>

class QObject;

namespace secret_service {

// The attributes under which the key store's items are filed in the Secret Service.
constexpr const char* ServiceAttribute = "server";
constexpr const char* KeyAttribute = "user";

// Asks the session's Secret Service whether the item of `service` and `key`, or the default
// collection that would hold it, is locked: a locked store answers reads as if nothing were
// there. A store that cannot be asked in `timeoutMs` counts as locked; no Secret Service on the
// bus at all (another store serves the key) counts as not locked. The calls do not block:
// `done` runs from the event loop (at once when there is no session bus), unless `context` is
// gone by then.
void checkLocked(const QString& service, const QString& key, int timeoutMs, QObject* context,
                 std::function<void(bool locked)> done);

enum class Unlock {
    // Nothing locked stands in the way of a request (also: no Secret Service to ask).
    Ready,
    // The user dismissed the unlock prompt, or the service refused to unlock.
    StillLocked,
    // The service did not answer a request within the time, or left the bus.
    NoAnswer,
};

// Unlocks what holds (or would hold) the item of `service` and `key` when it is locked. While
// the service's unlock prompt is on screen there is no time limit: the user may be slow to type,
// and the wait ends with the prompt, or earlier once another program unlocks the store. Each
// request the service is sent still has `timeoutMs`. `prompting`
// (may be empty) runs when the prompt is asked for; `done` runs from the event loop, unless
// `context` is gone by then.
void ensureUnlocked(const QString& service, const QString& key, int timeoutMs, QObject* context,
                    std::function<void()> prompting, std::function<void(Unlock result)> done);

// Calls `unlocked` from the event loop whenever, after one of the Secret Service's collections
// changed or the service came onto the bus, the store of `service` and `key` is found unlocked.
// Watches until the returned object (a child of `context`) is deleted.
QObject* watchUnlock(const QString& service, const QString& key, int timeoutMs, QObject* context,
                     std::function<void()> unlocked);

} // namespace secret_service
