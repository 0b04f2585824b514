#pragma once

// What the service's command line decides for the parts below it. The service reads the command
// line once and hands this down, so no library asks the process-wide parse for it.
struct ServiceSettings {
    // "--ignore-ssl-errors": a peer's certificate errors are logged and accepted.
    bool ignoreSslErrors = false;
};
