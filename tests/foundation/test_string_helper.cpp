/*
 * Runs StringHelper's checks and conversions for host names, IP addresses and prefix lengths
 * against tables of input and expected result. The tables concentrate on the borders of what is
 * accepted, such as length limits, trailing dots and hyphens. Refusal takes two forms: the isValid
 * functions return false, while strToIPv4 throws.
 */
#include "StringHelper.h"

#include <QtTest>
#include <arpa/inet.h>
#include <stdexcept>

class TestStringHelper : public QObject {
    Q_OBJECT
private slots:
    void isValidFQDN_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("my-host.example.com") << "my-host.example.com" << true;
        QTest::newRow("example.com") << "example.com" << true;
        QTest::newRow("localhost") << "localhost" << true;
        QTest::newRow("trailing dot") << "host.example.com." << true;
        // A last label may contain hyphens when it has the punycode prefix; ab-c below is refused
        // for its hyphen.
        QTest::newRow("punycode top label") << "host.xn--p1ai" << true;
        QTest::newRow("hyphen before one character") << "host-1.example.com" << true;
        QTest::newRow("digit labels") << "10.20.example.com" << true;
        QTest::newRow("upper case") << "EXAMPLE.com" << false;
        QTest::newRow("hyphen in last label") << "ab-c" << false;
        QTest::newRow("label ends with hyphen") << "a-.b.com" << false;
        QTest::newRow("label starts with hyphen") << "-a.com" << false;
        QTest::newRow("empty label") << "a..com" << false;
        QTest::newRow("underscore") << "my_host.com" << false;
        // Digit labels are fine further left, as in 10.20.example.com, but here the last label is
        // a number too.
        QTest::newRow("IPv4 address") << "1.2.3.4" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("only a dot") << "." << false;
        QTest::newRow("two trailing dots") << "example.com.." << false;
        QTest::newRow("leading dot") << ".example.com" << false;
        QTest::newRow("bare punycode prefix") << "host.xn--" << false;
        QTest::newRow("space") << "my host.com" << false;
        QTest::newRow("non-ASCII") << QString::fromUtf8("хост.рф") << false;
        // Inputs that made the former regular expression backtrack for minutes or overflow the stack.
        QTest::newRow("45 characters, bad end") << QString(44, QLatin1Char('a')) + QLatin1Char('-') << false;
        // 80 good characters come before the bad one, so a matcher that tries many ways to split
        // them would take very long.
        QTest::newRow("alternating, bad end") << QString("a1").repeated(40) + QStringLiteral("!") << false;
        // 25 times 10 characters plus 3 make 253, the longest name accepted.
        QTest::newRow("253 characters") << QString("abcdefghi.").repeated(25) + QStringLiteral("com") << true;
        // The trailing dot does not count towards the limit, so these 254 characters pass while
        // the 254 of the next row do not.
        QTest::newRow("253 characters and the dot") << QString("abcdefghi.").repeated(25) + QStringLiteral("com.") << true;
        QTest::newRow("254 characters") << QString("abcdefghi.").repeated(25) + QStringLiteral("comx") << false;
        // 200003 characters, which must be refused without recursion that grows with the input.
        QTest::newRow("very long") << QString("a.").repeated(100000) + QStringLiteral("com") << false;
    }
    void isValidFQDN()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(StringHelper::isValidFQDN(name), valid);
    }

    void isValidIP_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("IPv4") << "192.0.2.1" << true;
        QTest::newRow("IPv6") << "2001:db8::1" << true;
        QTest::newRow("host name") << "example.com" << false;
        QTest::newRow("out of range") << "256.1.1.1" << false;
        QTest::newRow("empty") << "" << false;
    }
    void isValidIP()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(StringHelper::isValidIP(text), valid);
    }

    void ipv4RoundTripsInNetworkOrder()
    {
        const std::uint32_t address = StringHelper::strToIPv4("192.168.1.10");
        // In host order the bytes read C0, A8, 01, 0A, that is 192, 168, 1, 10. The conversion
        // with ntohl makes the check independent of the machine's byte order.
        QCOMPARE(ntohl(address), 0xC0A8010Au);
        QCOMPARE(StringHelper::ipToStr(address), std::string("192.168.1.10"));
    }

    void strToIPv4RefusesNonIPv4_data()
    {
        QTest::addColumn<QString>("text");
        // A valid address for isValidIP's purposes, but not one that fits the 32-bit result.
        QTest::newRow("IPv6") << "::1";
        QTest::newRow("name") << "localhost";
        // Some C library parsers, such as inet_aton, accept three parts as a short form; here all
        // four are required.
        QTest::newRow("short") << "1.2.3";
        QTest::newRow("empty") << "";
    }
    void strToIPv4RefusesNonIPv4()
    {
        QFETCH(QString, text);
        try {
            StringHelper::strToIPv4(text.toStdString());
            // Reached only when nothing was thrown; it records the failure and leaves the test.
            QFAIL("no exception");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Failed to convert string to IP"));
        }
    }

    void prefixToStr_data()
    {
        QTest::addColumn<uint>("prefix");
        QTest::addColumn<QString>("mask");
        // The two ends need care: for prefix 0, shifting a 32-bit value by 32 places would be
        // undefined in C++.
        QTest::newRow("0") << 0u << "0.0.0.0";
        QTest::newRow("1") << 1u << "128.0.0.0";
        QTest::newRow("24") << 24u << "255.255.255.0";
        // 25 leading one bits fill three bytes and the top bit of the fourth, which gives 128.
        QTest::newRow("25") << 25u << "255.255.255.128";
        QTest::newRow("32") << 32u << "255.255.255.255";
    }
    void prefixToStr()
    {
        QFETCH(uint, prefix);
        QFETCH(QString, mask);
        QCOMPARE(QString::fromStdString(StringHelper::prefixToStr(prefix)), mask);
    }
};

QTEST_GUILESS_MAIN(TestStringHelper)
#include "test_string_helper.moc"
