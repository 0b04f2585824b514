#pragma once

#include <QString>

namespace lab {

// Sends `size` random bytes to a TCP echo service and reads them back; an empty text when all
// came back unchanged, else what went wrong.
QString echoTransfer(QString const& address, quint16 port, int size, int timeoutMs = 5000);

} // namespace lab
