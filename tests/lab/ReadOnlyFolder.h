#pragma once

#include <QString>

namespace lab {

// An empty read-only tmpfs over a folder (made first when missing) for as long as the object
// lives. Mount it only inside a private mount namespace (runInsideAgentNamespace gives one).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(QString path);
    ~ReadOnlyFolder();

    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Whether the mount is in place; error() says why not.
    bool isMounted() const { return mounted; }
    QString error() const { return failure; }

private:
    QString path;
    bool mounted = false;
    QString failure;
};

} // namespace lab
