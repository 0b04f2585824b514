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

} // namespace secret_service
