#pragma once

#include <QByteArray>
#include <QStandardPaths>
#include <QString>
#include <QTest>

// One way for every test to handle a missing prerequisite (root, a peer program, a session bus).
// Outside CI the case skips and the program ends with SkipExitCode, which CTest reports as
// "Skipped" rather than "Passed"; with CI=true the same case fails, so a CI machine that lost a
// prerequisite cannot go green by running nothing.
namespace lab {

// Registered with CTest as SKIP_RETURN_CODE (see kavro_add_test).
inline constexpr int SkipExitCode = 77;

inline bool prerequisitesMandatory()
{
    return qgetenv("CI") == "true";
}

inline bool& prerequisiteWasMissing()
{
    static bool missing = false;
    return missing;
}

// What a test program returns: QtTest's result, unless every case passed and some skipped for a
// missing prerequisite.
inline int testRunExitCode(int qtestResult)
{
    return qtestResult == 0 && prerequisiteWasMissing() ? SkipExitCode : qtestResult;
}

inline bool hasProgram(const char* name)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

} // namespace lab

// Inside a test function: skips (or, under CI=true, fails) the case unless condition holds.
#define KAVRO_REQUIRE(condition, what)                                                           \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            if (lab::prerequisitesMandatory())                                                   \
                QFAIL("prerequisite missing under CI=true: " what);                              \
            lab::prerequisiteWasMissing() = true;                                                \
            QSKIP("prerequisite missing: " what);                                                \
        }                                                                                        \
    } while (false)

// QTEST_GUILESS_MAIN with the exit code above.
#define KAVRO_TEST_GUILESS_MAIN(TestClass)                                                       \
    int main(int argc, char** argv)                                                              \
    {                                                                                            \
        QCoreApplication app(argc, argv);                                                        \
        TestClass test;                                                                          \
        QTEST_SET_MAIN_SOURCE_PATH                                                               \
        return lab::testRunExitCode(QTest::qExec(&test, argc, argv));                            \
    }
