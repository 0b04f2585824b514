#pragma once

#include "NetnsPair.h"
#include "PrivateTmp.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTest>

namespace lab {

// The main of a QtTest class that runs inside the agent's network namespace.
template <class TestClass>
int runTestInAgentNamespace(int argc, char** argv)
{
    return runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QCoreApplication app(count, arguments);
        TestClass test;
        return QTest::qExec(&test, count, arguments);
    });
}

// The same for tests that start the real agent-service: also a private /tmp, so that its
// "/tmp/Kavro" is the test's own. Without one the test cases skip (see canRunAgentService).
template <class TestClass>
int runServiceTestInAgentNamespace(int argc, char** argv)
{
    return runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QString error;
        if (!enterPrivateTmp(&error))
            qWarning() << "no private /tmp:" << error; // the test case skips
        QCoreApplication app(count, arguments);
        TestClass test;
        return QTest::qExec(&test, count, arguments);
    });
}

// Whether this process got its own network and mount namespaces (root only).
inline bool canRunAgentService()
{
    return !NetnsPair::current().agent.isEmpty() && insidePrivateTmp();
}

} // namespace lab
