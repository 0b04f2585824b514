/*
 * Answers the D-Bus calls by which gnome-keyring asks for a password, and lets the test play the
 * user. serve() has to succeed first, because it fills the table of library functions the message
 * handler calls. BeginPrompting opens an exchange and sends its text to the caller's callback
 * object, PerformPrompt takes in the caller's half and marks a password prompt as waiting, and
 * answer() or cancel() returns the outcome through the same callback. Caller, callback path and
 * exchange are kept for one round; a new BeginPrompting replaces them.
 */
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantMap>
#include <dlfcn.h>

// Stands in for the desktop's keyring prompter on the test's session bus: gnome-keyring shows
// its unlock prompt through it, and the prompt stays "on screen" until the test answers it, with
// the password as a user would type it or by cancelling. The password travels encrypted, as
// between gnome-keyring and its prompter, through gcr's secret exchange (libgcr-base-3).
class KeyringPrompter : public QDBusVirtualObject {
public:
    explicit KeyringPrompter(QDBusConnection bus)
        : bus(std::move(bus))
    {
    }

    ~KeyringPrompter() override
    {
        bus.unregisterService(QString::fromLatin1(BusName));
        bus.unregisterObject(QString::fromLatin1(ObjectPath));
        // Does nothing when serve() failed or no prompt came: exchange is still null then, and the
        // unset unref pointer is not called.
        dropExchange();
    }

    // Loads the secret exchange and takes the prompter's name; false (with the reason) otherwise.
    bool serve(QString* error)
    {
        if (!loadExchange()) {
            *error = QStringLiteral("libgcr-base-3.so.1 with the secret exchange is missing");
            return false;
        }
        // The object is registered before the name, so a caller that sees the name appear already
        // finds something at the path.
        if (!bus.registerVirtualObject(QString::fromLatin1(ObjectPath), this)
            || !bus.registerService(QString::fromLatin1(BusName))) {
            *error = bus.lastError().message();
            return false;
        }
        return true;
    }

    // A password prompt waits for its answer.
    bool isPrompting() const { return prompting; }
    // Password prompts shown so far.
    int prompts() const { return shown; }

    // The user typed `password` and pressed the button.
    bool answer(const QByteArray& password) { return reply("yes", password.constData()); }
    // The user cancelled the prompt.
    bool cancel() { return reply("no", nullptr); }

    // Returning false for an unknown method leaves the answer to Qt D-Bus; the handled ones send
    // their own replies.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        const QString method = message.member();
        const QList<QVariant> arguments = message.arguments();
        if (method == QLatin1String("BeginPrompting")) {
            bus.send(message.createReply());
            // For an incoming call, service() is the sender's unique bus name, so the callbacks go
            // to the very connection that asked.
            caller = message.service();
            callback = arguments.value(0).value<QDBusObjectPath>().path();
            // Releases what an earlier round left behind, since StopPrompting keeps its exchange.
            dropExchange();
            exchange = functions.create(nullptr);
            // The prompter opens the exchange with its public key.
            char* opened = functions.begin(exchange);
            // fromUtf8 copies the text, so the library's string can be freed right after the call.
            callBack("PromptReady", {QString(), QVariantMap(), QString::fromUtf8(opened)});
            functions.free(opened);
        } else if (method == QLatin1String("PerformPrompt")) {
            // Argument 1 is the prompt type and argument 3 the caller's exchange text. It is taken
            // in before any answer, because the exchange needs the other side's key to encrypt a
            // password for it. Without a BeginPrompting there is no exchange, and the call is
            // refused.
            if (!exchange || !functions.receive(exchange, arguments.value(3).toString().toUtf8().constData())) {
                bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                  QStringLiteral("bad secret exchange")));
                return true;
            }
            bus.send(message.createReply());
            if (arguments.value(1).toString() == QLatin1String("password")) {
                prompting = true;
                ++shown;
            } else {
                reply("yes", nullptr);
            }
        } else if (method == QLatin1String("StopPrompting")) {
            bus.send(message.createReply());
            // A prompt that was still waiting is gone: answer() and cancel() return false from
            // here until the next password prompt.
            prompting = false;
            callBack("PromptDone", {});
        } else {
            return false;
        }
        return true;
    }

    QString introspect(const QString&) const override { return {}; }

private:
    static constexpr const char* BusName = "org.gnome.keyring.SystemPrompter";
    static constexpr const char* ObjectPath = "/org/gnome/keyring/Prompter";

    // Hand-written signatures that spare the test the gcr and GLib headers. They have to match the
    // C functions looked up in loadExchange(), as the casts there hide any mismatch from the
    // compiler.
    struct Functions {
        void* (*create)(const char* protocol) = nullptr;
        char* (*begin)(void* exchange) = nullptr;
        int (*receive)(void* exchange, const char* text) = nullptr;
        char* (*send)(void* exchange, const char* secret, long length) = nullptr;
        void (*unref)(void* object) = nullptr;
        void (*free)(void* memory) = nullptr;
    };

    bool loadExchange()
    {
        // The handle is not closed, so the library stays loaded and the function pointers remain
        // valid.
        void* library = dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_GLOBAL);
        if (!library)
            return false;
        functions.create = reinterpret_cast<decltype(functions.create)>(dlsym(library, "gcr_secret_exchange_new"));
        functions.begin = reinterpret_cast<decltype(functions.begin)>(dlsym(library, "gcr_secret_exchange_begin"));
        functions.receive = reinterpret_cast<decltype(functions.receive)>(dlsym(library, "gcr_secret_exchange_receive"));
        functions.send = reinterpret_cast<decltype(functions.send)>(dlsym(library, "gcr_secret_exchange_send"));
        // g_object_unref and g_free live in GLib's libraries, not in gcr. dlsym finds them through
        // this handle because it also searches the library's dependencies.
        functions.unref = reinterpret_cast<decltype(functions.unref)>(dlsym(library, "g_object_unref"));
        functions.free = reinterpret_cast<decltype(functions.free)>(dlsym(library, "g_free"));
        // A library that lacks one of the six symbols is treated like a missing library.
        return functions.create && functions.begin && functions.receive && functions.send && functions.unref
            && functions.free;
    }

    void dropExchange()
    {
        if (exchange)
            functions.unref(exchange);
        exchange = nullptr;
    }

    // Sends one answer per prompt. It clears prompting first, so a second answer() returns false
    // and sends nothing.
    bool reply(const char* response, const char* secret)
    {
        if (!prompting || !exchange)
            return false;
        prompting = false;
        // -1 tells gcr to measure the zero-terminated secret itself, so a password ends at its
        // first zero byte. A cancel passes null with length 0.
        char* sent = functions.send(exchange, secret, secret ? -1 : 0);
        callBack("PromptReady", {QString::fromLatin1(response), QVariantMap(), QString::fromUtf8(sent)});
        functions.free(sent);
        return true;
    }

    void callBack(const char* method, const QList<QVariant>& arguments)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            caller, callback, QStringLiteral("org.gnome.keyring.internal.Prompter.Callback"), QLatin1String(method));
        call.setArguments(arguments);
        call.setAutoStartService(false);
        // Sent without waiting for the result, so a callback made from inside handleMessage() does
        // not block the handler.
        bus.asyncCall(call);
    }

    QDBusConnection bus;
    Functions functions;
    void* exchange = nullptr;
    QString caller;
    QString callback;
    bool prompting = false;
    int shown = 0;
};
