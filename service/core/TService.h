#pragma once

#include "ServiceInstanceLock.h"
#include "TBaseLogger.h"

#include <QCoreApplication>
#include <memory>

class KavroService;
class QTranslator;

// The service's application object: system-locale translator, the service itself, the
// command line, the process-wide logger and the lock that makes this run the only service.
class TService : public QCoreApplication {
public:
    // Ends the process on "--help" (status 0) and a wrong command line; throws
    // std::runtime_error when another service runs or the lock cannot be taken.
    TService(int& argc, char** argv);
    ~TService() override;

    void start();
    void installTranslator();

    // Sets the debug flag of the process-wide logger, creating it on first use.
    static void recreateStaticLogger(bool debug);

    static std::unique_ptr<TKavroLogger> logger;

private:
    ServiceInstanceLock instanceLock;
    QTranslator* systemTranslator = nullptr;
    KavroService* service = nullptr;
};
