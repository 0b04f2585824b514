#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <optional>

// The origin signature a downloaded .deb carries inside itself: after "debian-binary",
// "control.tar.*" and "data.tar.*" comes the member "_gpgorigin", a detached OpenPGP signature
// over the contents of those three members, concatenated in that order. Only a package that a key
// of the trusted keyring signed goes to the installer as root.
struct PackageSignature {
    // Where the package installs the release key (KAVRO_UPDATE_KEYRING).
    static QString defaultKeyring();

    // True when the package carries a good origin signature by a key of the keyring at
    // keyringPath; otherwise false with the reason in *problem (for the log). The keyring must be
    // one only root can have written: a regular root-owned file, writable by neither its group nor
    // others, in a folder of the same kind. gpgv checks the signature against a copy of it, in a
    // private home folder made beside the package for this one check and removed after it.
    static bool verify(const QString& packagePath, const QString& keyringPath, QString* problem);

    // One member of the package's ar archive: its name and where its contents lie in the file.
    struct Member {
        QByteArray name;
        qint64 offset = 0;
        qint64 size = 0;
    };

    // The package's four members, read from its start: debian-binary, control.tar.*, data.tar.*
    // and the origin signature, whose contents lie within the file one after the other. Otherwise
    // nullopt with the reason in *problem.
    static std::optional<QList<Member>> readMembers(QFile& package, QString* problem);

    // Whether gpgv's status output (--status-fd) tells of a good and valid signature and of no
    // bad, expired or revoked one.
    static bool statusAccepts(const QString& status);
};
