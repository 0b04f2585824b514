#pragma once

#include <QString>
#include <sys/types.h>

// The service's listening socket at a fixed name in a sticky, world-writable folder such as
// /tmp. Any local user may put a file, a folder or a link at that name at any moment, so the
// name is never freed first and listened on later: the socket is bound and listening under a
// fresh name beside it, then swapped into place by one atomic exchange whatever sits there, and
// what was swapped out is removed without following links. In a sticky folder only the owner of
// an entry or of the folder (root) may rename or remove it, so once in place the socket stays
// until this object withdraws it.
class PublishedSocket {
public:
    explicit PublishedSocket(QString path);
    // Withdraws the socket file while it is still the one published here.
    ~PublishedSocket();

    PublishedSocket(const PublishedSocket&) = delete;
    PublishedSocket& operator=(const PublishedSocket&) = delete;

    // A listening socket (world-connectable) now at the path; the caller owns the descriptor.
    // -1 when it could not be put there, with the reason in *error; also when a process running
    // as root already listens there (another service), whose socket is then left alone. (A QLocalServer that adopts
    // it removes the fresh name it was bound under when it closes: by then that name holds at
    // most what another user put there since.)
    int publish(QString* error);

private:
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
};
