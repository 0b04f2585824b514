#pragma once

#include "Prerequisite.h"
#include "PrivateTmp.h"

#include <QCoreApplication>
#include <QTest>
#include <cstdio>

// A QtTest main that first moves the test into a mount namespace with a private /tmp, so the
// service it starts listens on a "/tmp/Kavro" nobody else sees. Tests check
// lab::insidePrivateTmp() and skip when that was not possible (not root); see Prerequisite.h.
#define KAVRO_PRIVATE_TMP_TEST_MAIN(TestClass)                                                   \
    int main(int argc, char** argv)                                                              \
    {                                                                                            \
        QString error;                                                                           \
        if (!lab::enterPrivateTmp(&error))                                                       \
            std::fprintf(stderr, "no private /tmp: %s\n", qPrintable(error));                    \
        QCoreApplication app(argc, argv);                                                        \
        TestClass test;                                                                          \
        return lab::testRunExitCode(QTest::qExec(&test, argc, argv));                            \
    }
