/*
 * Pins the stored form of saved passwords: Base64 over a 16-byte vector followed by AES-256-CBC
 * blocks. Round trips show that both directions agree with each other, and the openssl command
 * line, which must be installed, shows that they agree with an independent implementation. The key
 * is state of the whole process, so the test without a key has to come first and the others set
 * the key they need. Input that cannot be read has to give an empty string and a log message.
 */
#include "SavedPassword.h"
#include "TimeScale.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray runOpenssl(const QStringList& arguments, const QByteArray& input, bool* ok)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    process.write(input);
    // Closing the channel signals the end of the input. Without it openssl would go on waiting for
    // more data and the call would run into its timeout.
    process.closeWriteChannel();
    process.waitForFinished(lab::scaledMs(30000));
    *ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return process.readAllStandardOutput();
}

// The AES key: SHA-256 of the 32-byte per-installation key.
QString aesKeyHex(const QString& base64Key)
{
    // The -K option takes the raw key in hexadecimal and derives nothing from it, so the hash is
    // done here. Its 32 bytes become 64 digits, the length AES-256 needs.
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromBase64(base64Key.toLatin1()), QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestSavedPassword : public QObject {
    Q_OBJECT

private slots:
    // Runs first: no key has been set in this process yet.
    void refusesWithoutKey();
    void roundTrips_data();
    void roundTrips();
    void eachSaveDrawsANewVector();
    void otherToolsReadTheFormat();
    void keyMustBe32Bytes_data();
    void keyMustBe32Bytes();
    void unreadableFormsGiveNothing_data();
    void unreadableFormsGiveNothing();
};

void TestSavedPassword::refusesWithoutKey()
{
    QTest::ignoreMessage(QtWarningMsg, "The key for saved passwords is not set");
    QCOMPARE(encryptAES(QStringLiteral("secret")), QString());
    QTest::ignoreMessage(QtWarningMsg, "The key for saved passwords is not set");
    // 48 bytes make a vector and two whole blocks, a size that would be accepted, so the missing
    // key is the only reason for the refusal.
    QCOMPARE(decryptAES(QString::fromLatin1(QByteArray(48, 'x').toBase64())), QString());
}

void TestSavedPassword::roundTrips_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("ascii") << "hunter2";
    // The length that counts is that of the UTF-8 bytes. These eight characters take 12 + 3 + 1 =
    // 16 bytes, so this row also fills exactly one block.
    QTest::newRow("cyrillic") << "пароль№1";
    QTest::newRow("one block less one") << QString(15, QLatin1Char('a'));
    // 16 bytes give 16 + (16 / 16 + 1) * 16 = 48 bytes in all, against 32 for the 15-byte row
    // above. This is where an error in the padding would show.
    QTest::newRow("exactly one block") << QString(16, QLatin1Char('b'));
    QTest::newRow("long") << QString(1000, QLatin1Char('c'));
}

void TestSavedPassword::roundTrips()
{
    QFETCH(QString, password);
    generateGlobalPassword();
    const QString saved = encryptAES(password);
    const QByteArray raw = QByteArray::fromBase64(saved.toLatin1());
    // Vector, then whole blocks with PKCS#7 padding (a full padding block on a block boundary).
    QCOMPARE(raw.size(), 16 + (password.toUtf8().size() / 16 + 1) * 16);
    QCOMPARE(decryptAES(saved), password);
}

void TestSavedPassword::eachSaveDrawsANewVector()
{
    generateGlobalPassword();
    const QString first = encryptAES(QStringLiteral("same"));
    const QString second = encryptAES(QStringLiteral("same"));
    // With one key and one text, only a fresh vector can make the results differ. A repeated
    // vector would reveal which saved passwords are equal.
    QVERIFY(first != second);
    QCOMPARE(decryptAES(first), decryptAES(second));
}

void TestSavedPassword::otherToolsReadTheFormat()
{
    // The call installs the key and also returns it in Base64, so openssl can be given the same
    // key that encryptAES uses.
    const QString key = generateGlobalPassword();
    QCOMPARE(QByteArray::fromBase64(key.toLatin1()).size(), 32);

    // Ours, decrypted by the command line.
    const QByteArray raw = QByteArray::fromBase64(encryptAES(QStringLiteral("Пароль 42")).toLatin1());
    bool ok = false;
    const QByteArray plain = runOpenssl({"enc", "-d", "-aes-256-cbc", "-K", aesKeyHex(key), "-iv",
                                         QString::fromLatin1(raw.left(16).toHex())},
                                        raw.mid(16), &ok);
    QVERIFY(ok);
    QCOMPARE(QString::fromUtf8(plain), QStringLiteral("Пароль 42"));

    // The command line's, decrypted by us.
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray cipher = runOpenssl({"enc", "-e", "-aes-256-cbc", "-K", aesKeyHex(key), "-iv",
                                          QString::fromLatin1(iv.toHex())},
                                         QStringLiteral("from outside").toUtf8(), &ok);
    QVERIFY(ok);
    // The vector has to stand in front of the ciphertext, since decryptAES takes it from the first
    // 16 bytes.
    QCOMPARE(decryptAES(QString::fromLatin1((iv + cipher).toBase64())), QStringLiteral("from outside"));
}

void TestSavedPassword::keyMustBe32Bytes_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("16 bytes") << QByteArray(16, '\x01');
    QTest::newRow("33 bytes") << QByteArray(33, '\x01');
    QTest::newRow("empty") << QByteArray();
}

void TestSavedPassword::keyMustBe32Bytes()
{
    QFETCH(QByteArray, key);
    const QString good = QString::fromLatin1(QByteArray(32, '\x07').toBase64());
    QVERIFY(setGlobalPassword(good));
    const QString saved = encryptAES(QStringLiteral("kept"));

    // The number in the message is the size after Base64 decoding, so the check applies to the
    // bytes and not to the length of the text.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("newGlobalPassword.size() != sizeof(globalPassword) %1").arg(key.size())));
    QVERIFY(!setGlobalPassword(QString::fromLatin1(key.toBase64())));
    // A refused key must leave the earlier one in force. Otherwise passwords already saved would
    // become unreadable after one bad call.
    QCOMPARE(decryptAES(saved), QStringLiteral("kept"));
}

void TestSavedPassword::unreadableFormsGiveNothing_data()
{
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("log");

    // Fixed keys and vector, so that the wrong key never happens to give valid padding by chance.
    const QString otherKey = QString::fromLatin1(QByteArray(32, '\x22').toBase64());
    const QByteArray iv(16, '\x05');
    bool ok = false;
    const QByteArray cipher = runOpenssl({"enc", "-e", "-aes-256-cbc", "-K", aesKeyHex(otherKey), "-iv",
                                          QString::fromLatin1(iv.toHex())},
                                         "secret", &ok);
    QVERIFY(ok);
    const QString underOtherKey = QString::fromLatin1((iv + cipher).toBase64());
    // What a wrong key gives now and then: valid padding in front of bytes that are no text. Made
    // by encrypting such a block without padding under the key in use.
    const QString key = QString::fromLatin1(QByteArray(32, '\x11').toBase64());
    // One whole block: the final byte 0x01 is valid PKCS#7 padding of length one, and the 15 bytes
    // before it cannot occur in UTF-8. Decryption itself succeeds, so only a check of the text can
    // reject the result. The -nopad option below keeps openssl from adding a second block.
    const QByteArray noText = QByteArray(15, '\xff') + '\x01';
    const QByteArray garbage = runOpenssl({"enc", "-e", "-aes-256-cbc", "-nopad", "-K", aesKeyHex(key), "-iv",
                                           QString::fromLatin1(iv.toHex())},
                                          noText, &ok);
    QVERIFY(ok);
    // The key is installed after the samples are made and stays in place for all rows, as the test
    // function sets none itself.
    QVERIFY(setGlobalPassword(key));

    QTest::newRow("another key") << underOtherKey << "decryptAES failed";
    QTest::newRow("another key, padding valid by chance") << QString::fromLatin1((iv + garbage).toBase64())
                                                           << "decryptAES failed";
    // The smallest readable form is 32 bytes, a vector and one block, so 31 fails the size check.
    // The 33 bytes of the next row pass it, but leave 17 after the vector, and fail only in
    // decryption with the other message.
    QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'z').toBase64()) << "Incorrect encrypted data size = 31";
    QTest::newRow("not whole blocks") << QString::fromLatin1(QByteArray(33, 'z').toBase64()) << "decryptAES failed";
    QTest::newRow("empty") << QString() << "Incorrect encrypted data size = 0";
}

void TestSavedPassword::unreadableFormsGiveNothing()
{
    QFETCH(QString, saved);
    QFETCH(QString, log);
    QTest::ignoreMessage(QtDebugMsg, qPrintable(log));
    QCOMPARE(decryptAES(saved), QString());
}

QTEST_GUILESS_MAIN(TestSavedPassword)
#include "test_saved_password.moc"
