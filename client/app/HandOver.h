#pragma once

#include <QString>

// The name the running client's hand-over server listens on.
inline const QString PipeServerName = QStringLiteral("KavroPipeServer");

// A second start of the client: asks the running client to show its window and gives the
// exit status of this start. Runs before any application object exists, with blocking waits.
int handOverToRunningClient(const char* lockError);
