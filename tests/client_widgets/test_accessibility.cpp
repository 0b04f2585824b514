/*
 * Checks what assistive technology and the keyboard get from the client's pages: names of
 * controls, focus after a page change and the text of status lines. Before each test a fresh model
 * and a separate profile are made, and afterwards the translator and the model are dropped. The
 * naming test builds every page from a factory under each language, then walks its widgets for
 * controls without an accessible name. The language must be set before a page is built, so that
 * its texts are made with the translator in place.
 */
#include "AgentTranslator.h"
#include "ElidedLabel.h"
#include "EnterCredentials.h"
#include "ProfileAuthorization.h"
#include "ProfileEditor.h"
#include "ProfileFixtures.h"
#include "ProfilesControl.h"
#include "TwoFactorInput.h"

#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTranslator>
#include <QtTest>

#include <functional>

namespace {

QString accessibleText(QObject *object, QAccessible::Text kind)
{
    // Qt keeps and frees the interface itself, so it is not deleted here. An object without one
    // gives an empty text, which the naming test counts as unnamed.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(kind) : QString();
}

// Every control the keyboard can reach, inside the window the page makes (popups of combo boxes
// are windows of their own and named by their box).
QStringList unnamedControls(QWidget *page)
{
    QStringList unnamed;
    QList<QWidget *> widgets = page->findChildren<QWidget *>();
    // findChildren leaves out the page itself, which may take focus too.
    widgets.prepend(page);
    for (QWidget *widget : widgets) {
        // The test is on the Tab bit, so StrongFocus, which includes it, is checked, while
        // ClickFocus and NoFocus are skipped.
        if (widget->window() != page->window() || !(widget->focusPolicy() & Qt::TabFocus))
            continue;
        if (accessibleText(widget, QAccessible::Name).trimmed().isEmpty())
            unnamed << QStringLiteral("%1 (%2)").arg(widget->objectName(), widget->metaObject()->className());
    }
    return unnamed;
}

using PageFactory = std::function<std::unique_ptr<QWidget>()>;

} // namespace

// Qt Test stores column values by their meta-type, so the factory type must be declared before it
// can be a column. The macro specializes a Qt template and has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(PageFactory)

// What a screen reader hears: every control has a name, in English and in Russian.
class TestAccessibility : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTranslator> translator;
    QSharedPointer<ProfilesListModel> model;
    // Owned by the test and apart from the model's entries, because the editor and the credentials
    // dialog are given a plain pointer to it.
    std::unique_ptr<ProfileInfo> profile;

    // Switches the application to one language, with an empty string meaning the untranslated
    // source texts. The previous translator is taken out first, so two are never installed at
    // once.
    void useLanguage(const QString &language)
    {
        if (translator) {
            QCoreApplication::removeTranslator(translator.get());
            translator.reset();
        }
        if (language.isEmpty())
            return;
        translator.reset(AgentTranslator::getTranslator(language));
        QVERIFY(translator);
        QVERIFY(AgentTranslator::installTranslator(*qApp, translator.get()));
    }

private slots:
    void init()
    {
        model.reset(new ProfilesListModel);
        model->append(fixtures::passwordProfile("Office"));
        model->append(fixtures::ssoProfile("Domain"));
        profile.reset(fixtures::passwordProfile("Office", "alice"));
    }

    void cleanup()
    {
        // The translator is installed on the whole application and would otherwise carry over into
        // the next test.
        useLanguage(QString());
        model.reset();
    }

    void everyControlIsNamed_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<PageFactory>("make");
        // The factories capture this, not the members' values: Qt Test calls this data function
        // before init, when the model and profile for the row do not exist yet. They are read only
        // when the factory runs.
        const QList<QPair<const char *, PageFactory>> pages = {
            {"authorization page", [this] { return std::make_unique<ProfileAuthorization>(model); }},
            {"settings page", [this] { return std::make_unique<ProfilesControl>(model); }},
            {"profile editor", [this] { return std::make_unique<ProfileEditor>(profile.get()); }},
            {"second-factor panel", [] { return std::make_unique<TwoFactorInput>(); }},
            {"credentials dialog", [this] { return std::make_unique<EnterCredentials>(profile.get()); }},
        };
        // Two languages by five pages give ten rows, named for instance "settings page en" and
        // "settings page ru_RU".
        for (const char *language : {"", "ru_RU"}) {
            for (const auto &[name, make] : pages)
                QTest::addRow("%s %s", name, *language ? language : "en") << QString(language) << make;
        }
    }

    void everyControlIsNamed()
    {
        QFETCH(QString, language);
        QFETCH(PageFactory, make);
        useLanguage(language);
        // The page is local, so it is destroyed before cleanup drops the translator and the model
        // it uses.
        std::unique_ptr<QWidget> page = make();
        page->show();
        const QStringList unnamed = unnamedControls(page.get());
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
    }

    // A second-factor panel is named after what it asks for, not after the form it was drawn in.
    void secondFactorPanelNamedForWhatItAsks_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("panelName");
        QTest::addColumn<QString>("codeName");
        QTest::newRow("en") << QString() << QStringLiteral("2FA input") << QStringLiteral("2FA code");
        QTest::newRow("ru") << QStringLiteral("ru_RU") << QStringLiteral("Ввод второго фактора")
                            << QStringLiteral("Код 2FA");
    }

    void secondFactorPanelNamedForWhatItAsks()
    {
        QFETCH(QString, language);
        QFETCH(QString, panelName);
        QFETCH(QString, codeName);
        useLanguage(language);
        TwoFactorInput panel;
        QCOMPARE(accessibleText(&panel, QAccessible::Name), panelName);
        QCOMPARE(accessibleText(panel.findChild<QLineEdit *>("codeEdit"), QAccessible::Name), codeName);
    }

    // Entering or leaving a page gives the keyboard to that page's main control: Escape out of
    // the settings must not leave Return on the settings button.
    void keyboardGoesToThePagesMainControl()
    {
        QStackedWidget pages;
        auto *authorization = new ProfileAuthorization(model);
        auto *settings = new ProfilesControl(model);
        // The stack takes ownership of both pages, so they go with it at the end of the test.
        pages.addWidget(authorization);
        pages.addWidget(settings);
        connect(authorization, &ProfileAuthorization::showSettings, &pages, [&] { pages.setCurrentWidget(settings); });
        connect(settings, &ProfilesControl::showProfileAuthorization, &pages,
                [&] { pages.setCurrentWidget(authorization); });
        authorization->selectProfile(0);
        pages.show();
        pages.activateWindow();
        // Only an active window has a focus widget; without this wait the focus checks below could
        // see null.
        QVERIFY(QTest::qWaitForWindowActive(&pages));

        auto *cog = authorization->findChild<QPushButton *>("showSettingsBtn");
        // Focus is put on the settings button on purpose, so a page change that failed to move it
        // on would show up after the return.
        cog->setFocus(Qt::TabFocusReason);
        QTest::keyClick(cog, Qt::Key_Return);
        QCOMPARE(pages.currentWidget(), settings);
        QCOMPARE(QApplication::focusWidget(), settings->findChild<QPushButton *>("newProfileBtn"));

        // The key goes to whatever holds the focus, as a real keyboard's would, and not to a
        // widget picked by the test.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(pages.currentWidget(), authorization);
        QCOMPARE(QApplication::focusWidget(), authorization->findChild<QPushButton *>("authControlBtn"));
        // Both spies start after the first visit to the settings, so that visit is not counted.
        // The last Return must start one authorization and open no settings.
        QSignalSpy settingsAgain(authorization, &ProfileAuthorization::showSettings);
        QSignalSpy started(authorization, &ProfileAuthorization::startAuthorization);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(settingsAgain.count(), 0);
        QCOMPARE(started.count(), 1);
    }

    // Status lines read as labels whose name is their whole text, also when it is cut on screen.
    void statusLinesReadAsLabels()
    {
        ProfileAuthorization page(model);
        // A narrow page leaves too little room for the long text, so the name is compared while
        // the line is cut.
        page.resize(360, 380);
        page.show();
        const QString longText = QStringLiteral("Successfully authorized with a status line long enough to need two "
                                                "lines and then some more words to be cut at the end");
        page.onAuthUpdateState(States::Authorized, longText);
        const QList<ElidedLabel *> lines = page.findChildren<ElidedLabel *>();
        QVERIFY(!lines.isEmpty());
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(lines.first());
        QVERIFY(face);
        QCOMPARE(face->role(), QAccessible::StaticText);
        QCOMPARE(face->text(QAccessible::Name), longText);
    }
};

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
