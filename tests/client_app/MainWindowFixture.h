#pragma once

#include "ClientTestEnvironment.h"
#include "TMainWnd.h"

#include <QJsonObject>
#include <QStackedWidget>
#include <memory>

// The main window against the fake service end, for the window tests.
struct MainWindowFixture {
    std::unique_ptr<lab::FakeService> service;
    std::unique_ptr<TMainWnd> window;

    // Fresh settings and a service end that listens; false when it cannot.
    bool prepare()
    {
        resetClientSettings();
        service = std::make_unique<lab::FakeService>();
        return service->listen();
    }

    void release()
    {
        window.reset();
        service.reset();
    }

    // A window whose opening the service has answered, with its stored profiles loaded (they come
    // once the credential store has answered; here: cannot be reached).
    bool openWindow(const QJsonObject& authState, const QJsonObject& config)
    {
        window = std::make_unique<TMainWnd>();
        return answerOpening(*service, authState, config)
            && lab::waitUntil([this] { return window->profileController().isLoaded(); });
    }

    QStackedWidget* pages() const { return window->findChild<QStackedWidget*>(QStringLiteral("pages")); }
};
