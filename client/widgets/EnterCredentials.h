#pragma once

#include "ProfileInfo.h"

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class EnterCredentials;
}

// Asks for the login and password of a password profile that lacks one of them. The texts
// are taken as typed; Return in either field accepts.
class EnterCredentials : public QDialog {
    Q_OBJECT

public:
    explicit EnterCredentials(const ProfileInfo *profile, QWidget *parent = nullptr);
    ~EnterCredentials() override;

    QString login() const;
    QString password() const;

private:
    void fitToContents();

    std::unique_ptr<Ui::EnterCredentials> ui;
};
