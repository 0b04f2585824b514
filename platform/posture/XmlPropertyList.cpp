/*
 * Decodes an XML property list into a QVariant tree in one forward pass. parse enters the plist
 * element and hands its single value to parseValue, which recurses through parseDictionary and
 * parseArray and leaves most plain types to parseScalar. They share one reader, so a value must be
 * read up to its end element before the next one is sought. A nested value that fails makes the
 * whole parse fail.
 */
#include "XmlPropertyList.h"

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <QXmlStreamReader>

namespace platform {

namespace {
// Deeper nesting than any real property list; keeps a hostile file from exhausting the stack.
constexpr int maxNesting = 128;

class XmlPropertyListParser {
public:
    explicit XmlPropertyListParser(const QByteArray& text)
        : xml(text)
    {
    }

    std::optional<QVariant> parse()
    {
        if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
            return std::nullopt;
        if (!xml.readNextStartElement())
            return std::nullopt;
        std::optional<QVariant> top = parseValue(0);
        // A second element beside the top value is refused, as is a document that breaks off or is
        // malformed before plist ends.
        if (!top || xml.readNextStartElement() || xml.hasError())
            return std::nullopt;
        return top;
    }

private:
    // Called at the start element of a value; leaves the reader at its end element.
    std::optional<QVariant> parseValue(int depth)
    {
        if (depth > maxNesting)
            return std::nullopt;
        const QStringView name = xml.name();
        if (name == QLatin1String("dict"))
            return parseDictionary(depth);
        if (name == QLatin1String("array"))
            return parseArray(depth);
        if (name == QLatin1String("true") || name == QLatin1String("false")) {
            const bool value = name == QLatin1String("true");
            // Moves to the end element, as parseValue must, without looking at any content.
            xml.skipCurrentElement();
            return QVariant(value);
        }
        const bool isString = name == QLatin1String("string");
        // The name is a view into the reader, so it is copied before reading on can change it.
        const QString typeName = name.toString();
        const QString text = xml.readElementText();
        // A child element inside a scalar is an error to readElementText.
        if (xml.hasError())
            return std::nullopt;
        // Strings keep their whitespace; the other scalars are trimmed, so an integer may stand on
        // its own line.
        if (isString)
            return QVariant(text);
        return parseScalar(typeName, text.trimmed());
    }

    static std::optional<QVariant> parseScalar(const QString& typeName, const QString& text)
    {
        bool ok = false;
        if (typeName == QLatin1String("integer")) {
            const qint64 value = text.toLongLong(&ok);
            return ok ? std::optional<QVariant>(QVariant(value)) : std::nullopt;
        }
        if (typeName == QLatin1String("real")) {
            const double value = text.toDouble(&ok);
            return ok ? std::optional<QVariant>(QVariant(value)) : std::nullopt;
        }
        if (typeName == QLatin1String("date")) {
            const QDateTime value = QDateTime::fromString(text, Qt::ISODate);
            return value.isValid() ? std::optional<QVariant>(QVariant(value.toUTC())) : std::nullopt;
        }
        if (typeName == QLatin1String("data")) {
            QByteArray compact = text.toLatin1();
            compact.removeIf([](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
            auto decoded = QByteArray::fromBase64Encoding(compact);
            return decoded ? std::optional<QVariant>(QVariant(*decoded)) : std::nullopt;
        }
        // An unknown element name is refused, not skipped.
        return std::nullopt;
    }

    std::optional<QVariant> parseDictionary(int depth)
    {
        QVariantMap dictionary;
        while (xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("key"))
                return std::nullopt;
            const QString key = xml.readElementText();
            // A key with no value after it fails here, because the reader meets the end of the
            // dict instead of a start element.
            if (xml.hasError() || !xml.readNextStartElement())
                return std::nullopt;
            std::optional<QVariant> value = parseValue(depth + 1);
            if (!value)
                return std::nullopt;
            dictionary.insert(key, *value);
        }
        // readNextStartElement returns false both at the end element and on an error, so truncated
        // input is told apart here.
        if (xml.hasError())
            return std::nullopt;
        return QVariant(dictionary);
    }

    std::optional<QVariant> parseArray(int depth)
    {
        QVariantList array;
        while (xml.readNextStartElement()) {
            std::optional<QVariant> value = parseValue(depth + 1);
            if (!value)
                return std::nullopt;
            array.append(*value);
        }
        if (xml.hasError())
            return std::nullopt;
        return QVariant(array);
    }

    QXmlStreamReader xml;
};
} // namespace

std::optional<QVariant> parseXmlPropertyList(const QByteArray& text)
{
    return XmlPropertyListParser(text).parse();
}

} // namespace platform
