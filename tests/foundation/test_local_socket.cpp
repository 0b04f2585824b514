/*
 * Drives a TLocalSocket over a real local connection and checks how it turns bytes into JSON
 * messages, reports errors and sends. A message is one JSON object ended by a line feed. init()
 * connects a plain QLocalSocket to a QLocalServer and wraps the accepted end, so most tests write
 * raw bytes through writer and watch reader through two signal spies. Both ends live in the same
 * thread, so the tests have to let events run, by a waiting call or processEvents(), before they
 * look at the spies.
 */
#include "TimeScale.h"
#include "TLocalSocket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

Q_DECLARE_METATYPE(QList<QByteArray>)

// A raw client socket writing bytes to a server-side TLocalSocket.
class TestLocalSocket : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        // A socket path inside the temporary directory keeps the test apart from any server
        // already running on the machine.
        QVERIFY(server.listen(dir.filePath(QStringLiteral("s"))));
        writer = std::make_unique<QLocalSocket>();
        writer->connectToServer(server.fullServerName());
        QVERIFY(writer->waitForConnected(lab::scaledMs(5000)));
        QVERIFY(server.waitForNewConnection(lab::scaledMs(5000)));
        QLocalSocket* accepted = server.nextPendingConnection();
        // The accepted socket is a child of the server, which would delete it; taking it out of
        // that tree separates its lifetime from the server's.
        accepted->setParent(nullptr);
        reader = std::make_unique<TLocalSocket>(accepted);
        messages = std::make_unique<QSignalSpy>(reader.get(), &TLocalSocket::newMessage);
        errors = std::make_unique<QSignalSpy>(reader.get(), &TLocalSocket::errorOccurred);
    }
    void cleanup()
    {
        // The spies watch reader, so they go before it. The server has to be closed as well,
        // because the next init() listens on the same path again.
        errors.reset();
        messages.reset();
        reader.reset();
        writer.reset();
        server.close();
    }

    void messagesAreDeliveredWhateverTheReadBoundaries_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<QByteArray>>("objects");
        QTest::newRow("one object") << QList<QByteArray>{"{\"a\":1}\n"} << QList<QByteArray>{"{\"a\":1}"};
        QTest::newRow("two objects in one read") << QList<QByteArray>{"{\"a\":1}\n{\"b\":2}\n"}
                                                 << QList<QByteArray>{"{\"a\":1}", "{\"b\":2}"};
        // One message is cut after the key, inside the array and just before the line feed, and
        // must still come out as a single object.
        QTest::newRow("object split over reads") << QList<QByteArray>{"{\"a\"", ":[1,", "2]}", "\n"}
                                                 << QList<QByteArray>{"{\"a\":[1,2]}"};
        QTest::newRow("split inside the second object") << QList<QByteArray>{"{\"a\":1}\n{\"b\"", ":2}\n"}
                                                        << QList<QByteArray>{"{\"a\":1}", "{\"b\":2}"};
        // The carriage return, like the blanks and tabs, is white space to JSON, so a line ended
        // by \r\n is accepted too.
        QTest::newRow("white space around the object") << QList<QByteArray>{" \t{ \"a\" : 1 }  \r\n"}
                                                       << QList<QByteArray>{"{\"a\":1}"};
        QTest::newRow("non-ASCII text") << QList<QByteArray>{"{\"t\":\"Не авторизован\"}\n"}
                                        << QList<QByteArray>{"{\"t\":\"Не авторизован\"}"};
    }
    void messagesAreDeliveredWhateverTheReadBoundaries()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<QByteArray>, objects);
        for (const QByteArray& chunk : chunks)
            writeSeparately(chunk);
        // Delivery may lag behind the last write, so the count is polled. It also has to match
        // before the loop below indexes the spy.
        QTRY_COMPARE(messages->size(), objects.size());
        for (int i = 0; i < objects.size(); ++i)
            QCOMPARE(messages->at(i).at(0).toJsonObject(), QJsonDocument::fromJson(objects[i]).object());
        QCOMPARE(errors->size(), 0);
    }

    void protocolErrors_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("text");
        QJsonParseError parseError{};
        // The expected offset and wording come from Qt's own parser, so the row holds even where
        // another Qt words the error differently.
        QJsonDocument::fromJson("{\"a\":1,}\n", &parseError);
        QTest::newRow("not JSON") << QByteArray("{\"a\":1,}\n")
                                  << QStringLiteral("Protocol error at %1: %2").arg(parseError.offset).arg(parseError.errorString());
        // parseError can be used again because the row above has already built its text from it.
        QJsonDocument::fromJson("\n", &parseError);
        QTest::newRow("only a line feed") << QByteArray("\n")
                                          << QStringLiteral("Protocol error at %1: %2").arg(parseError.offset).arg(parseError.errorString());
        // This line is valid JSON, so there is no parse error to quote and the text has no offset.
        QTest::newRow("array") << QByteArray("[]\n") << QStringLiteral("Protocol error. Root is not an object.");
    }
    void protocolErrors()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, text);
        writeSeparately(line);
        QTRY_COMPARE(errors->size(), 1);
        QCOMPARE(errors->at(0).at(0).value<QLocalSocket::LocalSocketError>(), QLocalSocket::OperationError);
        // 19 is the number of QLocalSocket::OperationError: error() has to return the same code
        // that the signal carried.
        QCOMPARE(reader->error(), 19);
        QCOMPARE(reader->errorString(), text);
        QCOMPARE(messages->size(), 0);
    }

    // After a bad line the reader stops; the lines behind it wait for the next arrival of data.
    void goodLineBehindABadOneWaitsForMoreData()
    {
        writeSeparately("[]\n{\"a\":1}\n");
        QTRY_COMPARE(errors->size(), 1);
        // The good line came in the same write as the bad one, yet it must not have been delivered
        // so far.
        QCOMPARE(messages->size(), 0);
        writeSeparately("{\"b\":2}\n");
        // New data sets the reading going again where it stopped, so the older line comes out
        // first: a, then b. The bad line is not reported a second time.
        QTRY_COMPARE(messages->size(), 2);
        QCOMPARE(messages->at(0).at(0).toJsonObject().value("a").toInt(), 1);
        QCOMPARE(messages->at(1).at(0).toJsonObject().value("b").toInt(), 2);
        QCOMPARE(errors->size(), 1);
    }

    // The largest legal message (a 1 MiB configuration in its envelope) passes in any number of reads.
    void oneMebibyteMessageArrivingInPiecesIsDelivered()
    {
        const QJsonObject object = bigObject(1024 * 1024);
        const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
        // The text of 1,048,576 bytes, 32 bytes of envelope and the line feed make 1,048,609
        // bytes: sixteen full pieces and a last one of 33, which mid() cuts short by itself.
        for (qsizetype offset = 0; offset < line.size(); offset += 64 * 1024)
            writer->write(line.mid(offset, 64 * 1024));
        // The writes above may still be queued in writer; the event loop that wait() runs carries
        // them over to reader.
        QVERIFY(messages->wait(lab::scaledMs(10000)));
        QCOMPARE(messages->at(0).at(0).toJsonObject(), object);
        QCOMPARE(errors->size(), 0);
    }

    // An unfinished line beyond the limit is reported once and ends the connection: nothing of
    // it stays buffered, whatever else the peer sends.
    void tooLongLine()
    {
        QSignalSpy disconnected(reader.get(), &TLocalSocket::disconnected);
        const QJsonObject object = bigObject(TLocalSocket::MaxLineLength + 10);
        const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
        // Sends one byte more than the limit. The object is longer still, so this part holds no
        // line feed and the reader has to give up without seeing the end of the line.
        writer->write(line.left(TLocalSocket::MaxLineLength + 1));
        QVERIFY(errors->wait(lab::scaledMs(10000)));
        QCOMPARE(reader->errorString(), QStringLiteral("Too long line"));
        QCOMPARE(reader->error(), 19);
        QTRY_COMPARE(disconnected.size(), 1);
        QTRY_COMPARE(writer->state(), QLocalSocket::UnconnectedState);
        // Counted after both ends are disconnected, so that a second error raised while closing
        // would show up here.
        QCOMPARE(errors->size(), 1);
        QCOMPARE(messages->size(), 0);
    }

    // A peer that never reads: once the unsent bytes would pass the cap, the connection is dropped
    // instead of growing the buffer.
    void peerThatNeverReadsIsDropped()
    {
        QSignalSpy disconnected(reader.get(), &TLocalSocket::disconnected);
        const QJsonObject object = bigObject(64 * 1024);
        // The added 1 is the line feed that ends a message on the wire.
        const qint64 lineSize = QJsonDocument(object).toJson(QJsonDocument::Compact).size() + 1;
        // Twice the cap in bytes, because the system's socket buffer may take some of them before
        // the rest starts to pile up.
        const qint64 sends = 2 * TLocalSocket::MaxUnsentBytes / lineSize;
        // error() is -1 until something fails, so the loop stops at the first failure. Nothing
        // here reads from writer, which makes it the peer that never reads.
        for (qint64 i = 0; i < sends && reader->error() == -1; ++i)
            reader->sendMessage(object);
        QCOMPARE(reader->error(), 19);
        QCOMPARE(reader->errorString(), QStringLiteral("Can't write to socket whole message"));
        QTRY_COMPARE(disconnected.size(), 1);
        QCOMPARE(errors->size(), 1);
    }

    void sendMessageWritesCompactLines()
    {
        reader->sendMessage(QJsonObject{{"subject", "auth_state"}, {"state", 2}});
        reader->sendMessage({{"message_type", 9}, {"list", QJsonArray{1, "x"}}});
        QByteArray received;
        // The two lines may arrive in separate reads, so each try appends what has come and the
        // comparison waits for both line feeds.
        QTRY_VERIFY((received += writer->readAll()).count('\n') == 2);
        // QJsonObject keeps its keys sorted: state is written before subject, although the call
        // names subject first.
        QCOMPARE(received, QByteArray("{\"state\":2,\"subject\":\"auth_state\"}\n{\"list\":[1,\"x\"],\"message_type\":9}\n"));
        QCOMPARE(reader->error(), -1);
        QVERIFY(reader->errorString().isEmpty());
    }

    void sendMessageOnAnUnconnectedSocketFails()
    {
        TLocalSocket unconnected(new QLocalSocket);
        QSignalSpy spy(&unconnected, &TLocalSocket::errorOccurred);
        unconnected.sendMessage({{"a", 1}});
        // The spy is read without waiting, so the error has to be raised before sendMessage()
        // returns.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(unconnected.error(), 19);
        QCOMPARE(unconnected.errorString(), QStringLiteral("Can't write to socket whole message"));
    }

    void socketErrorsAndDisconnectAreForwarded()
    {
        QSignalSpy disconnected(reader.get(), &TLocalSocket::disconnected);
        writer->disconnectFromServer();
        QVERIFY(disconnected.wait(lab::scaledMs(5000)));
        QTRY_VERIFY(errors->size() >= 1);
        // A close by the peer is reported as an error besides the disconnected signal. Only the
        // last error is examined, so an earlier one would not fail the test.
        QCOMPARE(errors->last().at(0).value<QLocalSocket::LocalSocketError>(), QLocalSocket::PeerClosedError);
        QCOMPARE(reader->error(), int(QLocalSocket::PeerClosedError));
        QVERIFY(!reader->errorString().isEmpty());
    }

    void clientSideConnects()
    {
        TLocalSocket client(new QLocalSocket);
        QSignalSpy connected(&client, &TLocalSocket::connected);
        client.connectToServer(server.fullServerName(), QIODeviceBase::ReadWrite);
        QVERIFY(client.waitForConnected(lab::scaledMs(5000)));
        QCOMPARE(connected.size(), 1);
        QCOMPARE(client.serverName(), server.fullServerName());
        QVERIFY(client.socketDescriptor() >= 0);
        // An error raised by the caller must leave the same traces in error() and errorString() as
        // one from the socket, even while the connection is up.
        client.emitError(QLocalSocket::SocketTimeoutError, QStringLiteral("custom"));
        QCOMPARE(client.error(), int(QLocalSocket::SocketTimeoutError));
        QCOMPARE(client.errorString(), QStringLiteral("custom"));
        QCOMPARE(TLocalSocket::getPlatformSpecificServerName(), QStringLiteral("/tmp/Kavro"));
    }

private:
    // Writes one chunk and gives the reader a chance to take it before the next one is sent.
    void writeSeparately(const QByteArray& chunk)
    {
        writer->write(chunk);
        QVERIFY(writer->waitForBytesWritten(lab::scaledMs(5000)));
        // Runs the slots of reader for the bytes that have arrived; without it several chunks
        // could pile up and be taken in one read.
        QCoreApplication::processEvents();
    }

    // size counts the x characters alone. The compact form adds 32 bytes around them, so a line is
    // size + 33 bytes with its line feed.
    static QJsonObject bigObject(qsizetype size) { return {{"message_type", 13}, {"message", QString(size, QLatin1Char('x'))}}; }

    // Members are destroyed in reverse order: the spies go before the sockets they watch, and the
    // server before the directory that holds its path.
    QTemporaryDir dir;
    QLocalServer server;
    std::unique_ptr<QLocalSocket> writer;
    std::unique_ptr<TLocalSocket> reader;
    std::unique_ptr<QSignalSpy> messages;
    std::unique_ptr<QSignalSpy> errors;
};

QTEST_GUILESS_MAIN(TestLocalSocket)
#include "test_local_socket.moc"
