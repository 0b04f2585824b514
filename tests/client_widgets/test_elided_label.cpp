/*
 * Checks when ElidedLabel cuts its text and how the full text then appears as a tooltip. The tests
 * size the label from its own font, force a paint and read isElided() afterwards, so the outcome
 * does not hang on the platform's font. Tooltip tests send the help event directly instead of
 * moving a pointer.
 */
#include "ElidedLabel.h"
#include "TimeScale.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QToolTip>
#include <QtTest>

class TestElidedLabel : public QObject {
    Q_OBJECT

private:
    // A label two and a half lines high and three words wide, painted once.
    static void paintWith(ElidedLabel &label, const QString &text)
    {
        const QFontMetrics metrics(label.font());
        // Two and a half line heights hold two lines but not three: with a line spacing of 20 the
        // height is 20 * 5 / 2 = 50, and a third line would need 60.
        label.resize(metrics.horizontalAdvance("word word word "), metrics.lineSpacing() * 5 / 2);
        label.setText(text);
        // grab() runs the paint code without showing the widget; the picture itself is not needed.
        label.grab();
    }

    // Words are joined by spaces, not line breaks, so the label must wrap them itself: lines(2) is
    // six words, which fill two lines at the width set in paintWith().
    static QString lines(int count)
    {
        QStringList words;
        for (int i = 0; i < count; ++i)
            words << "word word word";
        return words.join(' ');
    }

private slots:
    void propertiesReadTheText()
    {
        ElidedLabel label("first");
        QCOMPARE(label.property("text").toString(), QString("first"));
        label.setProperty("text", "second");
        QCOMPARE(label.text(), QString("second"));
        QCOMPARE(label.property("isElided").toBool(), false);
    }

    void cutsOnlyWhenTheTextDoesNotFit_data()
    {
        QTest::addColumn<int>("lineCount");
        QTest::addColumn<bool>("elided");
        QTest::newRow("one line") << 1 << false;
        QTest::newRow("two lines, the second through the eliding step") << 2 << false;
        QTest::newRow("three lines") << 3 << true;
        QTest::newRow("five lines") << 5 << true;
    }

    void cutsOnlyWhenTheTextDoesNotFit()
    {
        QFETCH(int, lineCount);
        QFETCH(bool, elided);
        // Braces are needed: with parentheses this would declare a function instead of a label.
        ElidedLabel label{QString()};
        paintWith(label, lines(lineCount));
        QCOMPARE(label.isElided(), elided);
        // The tooltip property holds the full text in every row, cut or not.
        QCOMPARE(label.toolTip(), lines(lineCount));
    }

    void aShortTextAfterALongOneIsNoLongerElided()
    {
        ElidedLabel label{QString()};
        paintWith(label, lines(4));
        QVERIFY(label.isElided());
        // The same label is painted again, so a state left from the long text would show up here.
        paintWith(label, lines(1));
        QVERIFY(!label.isElided());
    }

    void hoveringACutTextShowsItWhole()
    {
        ElidedLabel label{QString()};
        paintWith(label, lines(3));
        label.setAttribute(Qt::WA_UnderMouse); // as after the pointer entered
        QHelpEvent event(QEvent::ToolTip, QPoint(1, 1), QPoint(11, 11));
        QVERIFY(QCoreApplication::sendEvent(&label, &event));
        // The tip may appear or vanish after a delay, hence the retrying check.
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), lines(3));
        // Tooltips are shared by the application, so this one must not stay up for the next test.
        QToolTip::hideText();
    }

    void tooltipEventHidesTheTipForAFullText()
    {
        ElidedLabel label{QString()};
        paintWith(label, lines(1));
        QToolTip::showText(QPoint(10, 10), "left over");
        QHelpEvent event(QEvent::ToolTip, QPoint(1, 1), QPoint(11, 11));
        QVERIFY(QCoreApplication::sendEvent(&label, &event));
        QVERIFY(!event.isAccepted());
        QTRY_VERIFY(!QToolTip::isVisible());
    }
};

QTEST_MAIN(TestElidedLabel)
#include "test_elided_label.moc"
