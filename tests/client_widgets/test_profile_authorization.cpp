/*
 * Feeds states and service events to the ProfileAuthorization page and reads back what a user or
 * the service would notice: texts, enabled controls, icons, signals, log lines and the end of the
 * application. Each test starts with a new model and page holding three profiles, so rows 0, 1 and
 * 2 are Office, Home and Domain. Widgets are reached through the page's children, not through its
 * members. Events that may end the client run inside exitCodeAround(), which turns "ended" and
 * "kept running" into different exit codes.
 */
#include "ElidedLabel.h"
#include "ElidingComboBox.h"
#include "LogCapture.h"
#include "ProfileAuthorization.h"
#include "ProfileFixtures.h"
#include "StatusIcon.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>
#include <QtTest>

namespace {

// QImage comparison also looks at the pixel format, so both sides are brought to one format before
// they are compared.
QImage imageOf(const QPixmap &pixmap)
{
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage shownImage(const QLabel *label)
{
    return imageOf(label->pixmap());
}

// Runs the application's event loop around `action` and returns its exit code; 7 when nothing
// ends the loop within `guardMs`.
int exitCodeAround(const std::function<void()> &action, int guardMs = 300)
{
    // The timer is local, so it is gone when the function returns and cannot end the loop of a
    // later call.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(guardMs);
    // The action is queued because exit() has no effect before exec() has started the loop. An
    // action that quits gives 0; one that does not leaves the loop to the guard, which gives 7.
    QTimer::singleShot(0, action);
    return QCoreApplication::exec();
}

} // namespace

class TestProfileAuthorization : public QObject {
    Q_OBJECT

private:
    // The page is built on this model. Members are destroyed in reverse order, so declaring the
    // model first lets the page go before it, as cleanup() also does.
    QSharedPointer<ProfilesListModel> model;
    std::unique_ptr<ProfileAuthorization> page;

    // The children are looked up again on each call, since init() builds a new page for every test
    // and a stored pointer would dangle.
    QComboBox *chooser() const { return page->findChild<QComboBox *>("profilesComBox"); }
    QPushButton *controlButton() const { return page->findChild<QPushButton *>("authControlBtn"); }
    QPushButton *settingsButton() const { return page->findChild<QPushButton *>("showSettingsBtn"); }
    QLabel *authIcon() const { return page->findChild<QLabel *>("authStatusIcon"); }
    QLabel *deviceIcon() const { return page->findChild<QLabel *>("deviceVpnStatusIcon"); }
    // The two elided labels are told apart by their order among the page's children, so adding or
    // moving one in the page shifts these indices. value() gives null when the index is out of
    // range.
    ElidedLabel *authText() const { return page->findChildren<ElidedLabel *>().value(0); }
    ElidedLabel *deviceText() const { return page->findChildren<ElidedLabel *>().value(1); }

private slots:
    void init()
    {
        model.reset(new ProfilesListModel);
        page = std::make_unique<ProfileAuthorization>(model);
        // The profiles are added after the page exists, so the chooser has to pick them up from
        // the model's change signals and not just from its first contents.
        model->append(fixtures::passwordProfile("Office"));
        model->append(fixtures::passwordProfile("Home"));
        model->append(fixtures::ssoProfile("Domain"));
    }

    void cleanup()
    {
        // Releases the page before the test's hold on the model it shows.
        page.reset();
        model.reset();
    }

    // A name too long for the chooser ends in an ellipsis and comes up whole as its tooltip.
    void longProfileNamesAreShortenedVisibly()
    {
        auto *box = qobject_cast<ElidingComboBox *>(chooser());
        QVERIFY(box);
        // Whether a name is cut depends on the width, so the page gets a fixed narrow size and is
        // shown before the text is read.
        page->resize(360, 380);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));

        page->selectProfile(0);
        QCOMPARE(box->shownText(), QStringLiteral("Office"));
        QVERIFY(box->toolTip().isEmpty());

        const QString longName = QStringLiteral("Head office of the northern region, second floor, guest network");
        model->append(fixtures::passwordProfile(longName));
        // Row 3 is the profile just appended behind the three from init().
        page->selectProfile(3);
        QVERIFY2(box->shownText().endsWith(QChar(0x2026)), qPrintable(box->shownText()));
        QVERIFY(box->shownText().size() < longName.size());
        QCOMPARE(box->toolTip(), longName);

        // A short name again: whole, and no tooltip.
        page->selectProfile(1);
        QCOMPARE(box->shownText(), QStringLiteral("Home"));
        QVERIFY(box->toolTip().isEmpty());
    }

    void startsReadyWithNothingChosen()
    {
        // A plain QComboBox normally selects the first row put into it while empty, so staying at
        // -1 is something the page has to bring about.
        QCOMPARE(chooser()->currentIndex(), -1);
        QCOMPARE(chooser()->count(), 3);
        QCOMPARE(chooser()->itemText(2), QString("Domain"));
        QCOMPARE(controlButton()->text(), QString("Authorize"));
        QVERIFY(controlButton()->isEnabled());
        QVERIFY(authText()->text().isEmpty());
        QVERIFY(deviceText()->text().isEmpty());
        // No state has arrived yet, so there is no picture at all, not even the grey one.
        QVERIFY(authIcon()->pixmap().isNull());
        QVERIFY(deviceIcon()->pixmap().isNull());
        // The page is not shown in this test, so isVisible() would be false for every child;
        // isHidden() still tells whether the widget itself was hidden.
        QVERIFY(!deviceIcon()->isHidden());
        QVERIFY(!deviceText()->isHidden());
        QVERIFY(!page->findChild<QTableView *>());
        QCOMPARE(page->currentProfile(), nullptr);
    }

    void chooserDrivesTheButton()
    {
        QSignalSpy starts(page.get(), &ProfileAuthorization::startAuthorization);
        chooser()->setFocus();
        // The key goes through the combo box as user input, while selectProfile() below sets the
        // row from code; both ways must update currentProfile().
        QTest::keyClick(chooser(), Qt::Key_Down); // the user picks the first row
        QCOMPARE(chooser()->currentIndex(), 0);
        QCOMPARE(page->currentProfile(), model->at(0));
        QVERIFY(controlButton()->isEnabled());

        page->selectProfile(2);
        QCOMPARE(page->currentProfile(), model->at(2));
        QTest::mouseClick(controlButton(), Qt::LeftButton);
        QCOMPARE(starts.count(), 1);
        // The signal carries the row of the chosen profile.
        QCOMPARE(starts.at(0).at(0).toInt(), 2);

        // Clearing the choice disables the button, whereas before any choice it was enabled.
        page->selectProfile(-1);
        QCOMPARE(page->currentProfile(), nullptr);
        QVERIFY(!controlButton()->isEnabled());
    }

    void removingTheChosenProfileForgetsIt()
    {
        page->selectProfile(2);
        // takeAt() hands the profile to the caller. Keeping it alive until after the comparison
        // means that no new object can have taken its address.
        std::unique_ptr<ProfileInfoBase> taken(model->takeAt(2));
        QVERIFY(page->currentProfile() != taken.get());
    }

    // Each row gives a state as a number, the row chosen beforehand and what the controls must
    // look like afterwards. The flag "cancels" says which signal a click on the main button has to
    // send: cancelAuthorization when true, startAuthorization when false.
    void controlsFollowTheState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("chosen");
        QTest::addColumn<bool>("chooserEnabled");
        QTest::addColumn<bool>("settingsEnabled");
        QTest::addColumn<bool>("buttonEnabled");
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<bool>("cancels");
        QTest::addColumn<QString>("icon");

        QTest::newRow("authorized") << 2 << 0 << false << false << true << "Unauthorize" << true
                                    << ":/images/account_green.svg";
        QTest::newRow("processing") << 3 << 0 << false << false << true << "Cancel" << true
                                    << ":/images/account_blue.svg";
        QTest::newRow("second factor") << 4 << 0 << false << false << true << "Cancel" << true
                                       << ":/images/account_blue.svg";
        // In this state and the next two the chooser stays usable, but the button is off even
        // though a profile is chosen.
        QTest::newRow("not connected") << 5 << 0 << true << false << false << "Authorize" << false
                                       << ":/images/account_gray.svg";
        QTest::newRow("connecting") << 6 << 0 << true << false << false << "Authorize" << false
                                    << ":/images/account_blue.svg";
        QTest::newRow("connected") << 7 << 0 << true << false << false << "Authorize" << false
                                   << ":/images/account_gray.svg";
        QTest::newRow("unauthorized, chosen") << 0 << 1 << true << true << true << "Authorize" << false
                                              << ":/images/account_gray.svg";
        // Differs from the row before only in the choice of -1, and only the button's enabled flag
        // follows: both the state and the choice decide it.
        QTest::newRow("unauthorized, nothing chosen") << 0 << -1 << true << true << false << "Authorize" << false
                                                      << ":/images/account_gray.svg";
        QTest::newRow("error, chosen") << 1 << 0 << true << true << true << "Authorize" << false
                                       << ":/images/account_red.svg";
    }

    void controlsFollowTheState()
    {
        QFETCH(int, state);
        QFETCH(int, chosen);
        QFETCH(bool, chooserEnabled);
        QFETCH(bool, settingsEnabled);
        QFETCH(bool, buttonEnabled);
        QFETCH(QString, buttonText);
        QFETCH(bool, cancels);
        QFETCH(QString, icon);

        page->selectProfile(chosen);
        // Start from the opposite kind of state so that every control has to change.
        page->onAuthUpdateState(cancels ? States::Unauthorized : States::Authorized, "before");
        page->onAuthUpdateState(static_cast<States>(state), "now");

        QCOMPARE(authText()->text(), QString("now"));
        QCOMPARE(chooser()->isEnabled(), chooserEnabled);
        QCOMPARE(settingsButton()->isEnabled(), settingsEnabled);
        QCOMPARE(controlButton()->isEnabled(), buttonEnabled);
        QCOMPARE(controlButton()->text(), buttonText);
        // The expected picture is loaded from the resource and compared pixel by pixel, so two
        // icons of equal size are still told apart.
        QCOMPARE(shownImage(authIcon()), imageOf(QPixmap(icon)));

        // A disabled button ignores clicks, so such rows end here. For the others one click must
        // send exactly one of the two signals: "processing" gives one cancel and no start.
        if (!buttonEnabled)
            return;
        QSignalSpy starts(page.get(), &ProfileAuthorization::startAuthorization);
        QSignalSpy cancelsSpy(page.get(), &ProfileAuthorization::cancelAuthorization);
        QTest::mouseClick(controlButton(), Qt::LeftButton);
        QCOMPARE(cancelsSpy.count(), cancels ? 1 : 0);
        QCOMPARE(starts.count(), cancels ? 0 : 1);
    }

    void unknownStateChangesOnlyTheText()
    {
        page->selectProfile(0);
        // Processing leaves marks on every control: the text "Cancel", a locked chooser and
        // settings button, and its own icon. All of them must survive the unknown state 9.
        page->onAuthUpdateState(States::Processing, "working");
        const QImage iconBefore = shownImage(authIcon());

        page->onAuthUpdateState(static_cast<States>(9), "odd");

        QCOMPARE(authText()->text(), QString("odd"));
        QCOMPARE(controlButton()->text(), QString("Cancel"));
        QVERIFY(!chooser()->isEnabled());
        QVERIFY(!settingsButton()->isEnabled());
        QCOMPARE(shownImage(authIcon()), iconBefore);
        // What the click does has to be kept as well as the label: it must still cancel.
        QSignalSpy cancels(page.get(), &ProfileAuthorization::cancelAuthorization);
        QTest::mouseClick(controlButton(), Qt::LeftButton);
        QCOMPARE(cancels.count(), 1);
    }

    void settingsButtonAsksForTheSettingsPage()
    {
        QSignalSpy spy(page.get(), &ProfileAuthorization::showSettings);
        QTest::mouseClick(settingsButton(), Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
    }

    // Return that no control takes (the chooser has the keyboard) presses the main button.
    void returnPressesTheMainButton()
    {
        QSignalSpy starts(page.get(), &ProfileAuthorization::startAuthorization);
        QSignalSpy settings(page.get(), &ProfileAuthorization::showSettings);
        // Row 1 keeps the main button enabled and can be told from a default argument of 0.
        page->selectProfile(1);
        QTest::keyClick(chooser(), Qt::Key_Return);
        QCOMPARE(starts.count(), 1);
        QCOMPARE(starts.at(0).at(0).toInt(), 1);
        // A focused button takes Return itself.
        QTest::keyClick(settingsButton(), Qt::Key_Return);
        QCOMPARE(settings.count(), 1);
        // Still one: the Return that pressed the settings button must not travel on to the page
        // and start an authorization.
        QCOMPARE(starts.count(), 1);
    }

    // Two kinds of event drive this line: type 4 shows or hides it, type 5 sets its text and
    // picture.
    void deviceVpnLineFollowsItsEvents()
    {
        page->onMessageForUi({{"message_type", 4}, {"device_vpn_enabled", false}});
        QVERIFY(deviceIcon()->isHidden());
        QVERIFY(deviceText()->isHidden());
        page->onMessageForUi({{"message_type", 4}, {"device_vpn_enabled", true}});
        QVERIFY(!deviceIcon()->isHidden());
        QVERIFY(!deviceText()->isHidden());
        // A missing flag counts as false and hides the line.
        page->onMessageForUi({{"message_type", 4}});
        QVERIFY(deviceIcon()->isHidden());
        QVERIFY(deviceText()->isHidden());

        // The line is hidden at this point, yet its text and picture must still be updated.
        page->onMessageForUi({{"message_type", 5}, {"state", 2}, {"message", "Device VPN connected"}});
        QCOMPARE(deviceText()->text(), QString("Device VPN connected"));
        const QImage connected = imageOf(QPixmap(":/images/laptop_green.svg"));
        QCOMPARE(shownImage(deviceIcon()), connected);

        // Without a known state only the text changes.
        page->onMessageForUi({{"message_type", 5}, {"message", "no state"}});
        // A missing state must not be read as 0, since 0 is a valid state with an icon of its own.
        QCOMPARE(deviceText()->text(), QString("no state"));
        QCOMPARE(shownImage(deviceIcon()), connected);
        page->onMessageForUi({{"message_type", 5}, {"state", 4}, {"message", "four"}});
        QCOMPARE(shownImage(deviceIcon()), connected);

        // After the ignored states a known one changes the picture again, so the earlier checks
        // did not pass on a label that had stopped updating.
        page->onMessageForUi({{"message_type", 5}, {"state", 1}, {"message", "failed"}});
        QCOMPARE(shownImage(deviceIcon()), imageOf(QPixmap(":/images/laptop_red.svg")));
    }

    void statusIconsCoverTheirStates()
    {
        for (int state = 0; state <= 7; ++state)
            QVERIFY2(!StatusIcon::getAuthorizationIcon(static_cast<States>(state)).isNull(),
                     qPrintable(QString::number(state)));
        for (int state = 0; state <= 3; ++state)
            QVERIFY(!StatusIcon::getDeviceVpnIcon(static_cast<DeviceVpnStates>(state)).isNull());
        // The first value past each range gives a null picture, not a default icon: 8 after 0 to
        // 7, and 4 after 0 to 3.
        QVERIFY(StatusIcon::getAuthorizationIcon(static_cast<States>(8)).isNull());
        QVERIFY(StatusIcon::getDeviceVpnIcon(static_cast<DeviceVpnStates>(4)).isNull());
        QCOMPARE(StatusIcon::getAuthorizationIcon(States::Processing).size(), QSize(17, 17));
    }

    void statisticsWithoutTheOptionAreIgnored()
    {
        const QJsonObject stats{{"time_since_last_handshake", 3}, {"tx_bytes", 10}, {"rx_bytes", 20},
                                {"estimated_loss", 0.0}, {"estimated_rtt", 5}};
        // The page is authorized first, so the missing table cannot be put down to the state; the
        // statistics option was not switched on.
        page->onAuthUpdateState(States::Authorized, "Successfully authorized");
        page->onMessageForUi({{"message_type", 1}, {"wireguard_statictic_object", stats}});
        QVERIFY(!page->findChild<QTableView *>());
    }

    void emptyClientCommandEndsTheClient()
    {
        // The capture has to exist before the event is handled, or the message would be lost.
        lab::LogCapture log("kavroProfileAuthorization");
        const int code = exitCodeAround([this] {
            page->onMessageForUi({{"message_type", 3}, {"client_command", QJsonArray()}});
        });
        // Zero means that the page ended the loop itself before the guard could answer with 7.
        QCOMPARE(code, 0);
        // The whole list is compared, so any further significant message would fail the test; the
        // text must match letter for letter.
        QCOMPARE(log.significant(), QStringList{"info: Closing GUI appliction by command from the service"});
    }

    // Two groups of events: restart requests and unsupported types leave one critical line, while
    // the host event, the configuration reply and an empty object pass without a significant
    // message. An array holding "restart" is thus treated differently from the empty array, which
    // ends the client.
    void ignoredEventsKeepTheClientRunning_data()
    {
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<QStringList>("logged");
        QTest::newRow("restart request") << QJsonObject{{"message_type", 3}, {"client_command", QJsonArray{"restart"}}}
                                         << QStringList{"critical: Restarting is not supported"};
        QTest::newRow("unknown type") << QJsonObject{{"message_type", 99}}
                                      << QStringList{"critical: Undefined message type \"99\""};
        QTest::newRow("request type") << QJsonObject{{"message_type", 9}}
                                      << QStringList{"critical: Undefined message type \"9\""};
        QTest::newRow("host event") << QJsonObject{{"message_type", 6}, {"message", "utm.test"}} << QStringList{};
        QTest::newRow("configuration reply") << QJsonObject{{"message_type", 13}} << QStringList{};
        QTest::newRow("empty") << QJsonObject{} << QStringList{};
    }

    void ignoredEventsKeepTheClientRunning()
    {
        QFETCH(QJsonObject, event);
        QFETCH(QStringList, logged);
        lab::LogCapture log("kavroProfileAuthorization");
        // The result 7 comes from the guard, so every row waits the full 300 ms to show that
        // nothing ended the loop.
        QCOMPARE(exitCodeAround([&] { page->onMessageForUi(event); }), 7);
        QCOMPARE(log.significant(), logged);
    }

    void administratorAnswersArePrintedBeforeTheClientEnds_data()
    {
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<QString>("printed");
        // The JSON is logged as a quoted string, so its inner quotes are escaped in the log and
        // once more in this literal: the line reads "{\"enabled\":true}" with the backslashes in
        // it.
        QTest::newRow("device vpn config")
            << QJsonObject{{"message_type", 2}, {"device_vpn_config_object", QJsonObject{{"enabled", true}}}}
            << "info: DeviceVpn config: \"{\\\"enabled\\\":true}\"";
        QTest::newRow("set") << QJsonObject{{"message_type", 11}, {"message", "Done"}}
                             << "info: Setting JSON config: \"Done\"";
        QTest::newRow("reset") << QJsonObject{{"message_type", 12}, {"message", "Done"}}
                               << "info: Reseting JSON config: \"Done\"";
        // Type 14 accepts an object or a plain text in "message": the object is printed as compact
        // JSON, the text in the next row as it stands.
        QTest::newRow("print object")
            << QJsonObject{{"message_type", 14}, {"message", QJsonObject{{"profiles", QJsonArray()}}}}
            << "info: JSON config: \"{\\\"profiles\\\":[]}\"";
        QTest::newRow("print text") << QJsonObject{{"message_type", 14}, {"message", "No config"}}
                                    << "info: JSON config: \"No config\"";
    }

    void administratorAnswersArePrintedBeforeTheClientEnds()
    {
        QFETCH(QJsonObject, event);
        QFETCH(QString, printed);
        lab::LogCapture log("kavroProfileAuthorization");
        // Zero shows that the page ended the loop by itself. The log is read afterwards and must
        // hold exactly the one expected line, so an answer that was never printed fails.
        QCOMPARE(exitCodeAround([&] { page->onMessageForUi(event); }), 0);
        QCOMPARE(log.significant(), QStringList{printed});
    }
};

QTEST_MAIN(TestProfileAuthorization)
#include "test_profile_authorization.moc"
