/*
 * Decodes a binary property list held in memory into a QVariant tree. parse reads the trailer at
 * the end of the data, checks the object count and offset table against the data's size, and hands
 * the top object to parseObject. That looks up an object's offset by index, picks a decoder by the
 * marker byte, and is called again by parseArray and parseDictionary for what they refer to. The
 * trailer fields must be set before an object is decoded, since the lookups depend on them. The
 * calls share one object count and one memory budget, and a failed object fails the whole result.
 */
#include "BinaryPropertyList.h"

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <cmath>
#include <cstring>

namespace platform {

namespace {
constexpr qsizetype headerSize = 8;
constexpr qsizetype trailerSize = 32;
// Objects may be shared between containers, so a small file can describe a huge tree; decoding
// stops at this many objects and at this nesting.
constexpr int maxDecodedObjects = 100000;
constexpr int maxNesting = 128;
// Shared objects are copied wherever they are referenced, so the object cap alone does not bound
// memory: what decoding allocates in all is held to a multiple of the file's size.
constexpr qint64 budgetPerFileByte = 16;
// Granted to every file on top of its share: 1000 bytes of data give 1048576 + 16000 = 1064576.
constexpr qint64 budgetFloor = 1024 * 1024;
// What one decoded value costs at least, beyond its text or bytes.
constexpr qint64 valueCost = qint64(sizeof(QVariant));
// Binary dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr qint64 referenceDateEpochSeconds = 978307200;

// The high four bits of an object's first byte. The low four refine it, often as a size or count:
// 0x5A starts an AsciiString of 10 characters.
enum Marker : quint8 {
    Singleton = 0x0,
    Integer = 0x1,
    Real = 0x2,
    Date = 0x3,
    Data = 0x4,
    AsciiString = 0x5,
    Utf16String = 0x6,
    Uid = 0x8,
    Array = 0xA,
    Dictionary = 0xD,
};

// One parser decodes one file, as the object count and budget are never reset. It keeps a
// reference to the bytes, which must outlive it.
class BinaryPropertyListParser {
public:
    explicit BinaryPropertyListParser(const QByteArray& data)
        : data(data)
        , budget(budgetFloor + budgetPerFileByte * data.size())
    {
    }

    std::optional<QVariant> parse()
    {
        if (data.size() < headerSize + trailerSize)
            return std::nullopt;
        const qsizetype trailer = data.size() - trailerSize;
        offsetSize = quint8(data[trailer + 6]);
        referenceSize = quint8(data[trailer + 7]);
        const quint64 objectCount = readUnsigned(trailer + 8, 8).value_or(0);
        const quint64 topObject = readUnsigned(trailer + 16, 8).value_or(0);
        const quint64 offsetTable = readUnsigned(trailer + 24, 8).value_or(0);
        if (offsetSize < 1 || offsetSize > 8 || referenceSize < 1 || referenceSize > 8)
            return std::nullopt;
        // Dividing the space for the table avoids the overflow that multiplying a huge objectCount
        // could cause. With 100 bytes between table start and trailer and 2-byte offsets, at most
        // 50 objects pass. The index arithmetic in objectOffset relies on this bound.
        if (objectCount == 0 || topObject >= objectCount || offsetTable < quint64(headerSize)
            || offsetTable > quint64(trailer) || objectCount > (quint64(trailer) - offsetTable) / offsetSize)
            return std::nullopt;
        objects = objectCount;
        offsetTableStart = qsizetype(offsetTable);
        // Objects must end where the offset table starts, so the decoders check against this and
        // not the data's end.
        objectsEnd = offsetTableStart;
        return parseObject(topObject, 0);
    }

private:
    // Reads a big-endian number of 1 to 8 bytes, or nothing when it would leave the data. Bytes
    // 0x01 0x2C give 300.
    std::optional<quint64> readUnsigned(qsizetype at, int size) const
    {
        if (at < 0 || size < 1 || size > 8 || at > data.size() - size)
            return std::nullopt;
        quint64 value = 0;
        for (int i = 0; i < size; ++i)
            value = (value << 8) | quint8(data[at + i]);
        return value;
    }

    std::optional<qsizetype> objectOffset(quint64 index) const
    {
        if (index >= objects)
            return std::nullopt;
        const std::optional<quint64> offset = readUnsigned(offsetTableStart + qsizetype(index) * offsetSize, offsetSize);
        if (!offset || *offset < quint64(headerSize) || *offset >= quint64(objectsEnd))
            return std::nullopt;
        return qsizetype(*offset);
    }

    // The element count of a sized object: the marker's low nibble, or an integer object after it.
    // Moves `at` past the marker and the count.
    std::optional<quint64> readCount(qsizetype& at, quint8 marker) const
    {
        ++at;
        // A nibble of 15 says that the count follows as an integer object. 0xA3 means 3 elements;
        // 0xAF 0x10 0x14 means 20, and `at` moves on by 3.
        if ((marker & 0x0F) != 0x0F)
            return marker & 0x0F;
        if (at >= objectsEnd || (quint8(data[at]) >> 4) != Integer)
            return std::nullopt;
        const int size = 1 << (quint8(data[at]) & 0x0F);
        const std::optional<quint64> count = readUnsigned(at + 1, size);
        at += 1 + size;
        return count;
    }

    // Whether `count` units lie inside the object area; dividing keeps a huge count from
    // overflowing.
    bool fits(qsizetype at, quint64 count, quint64 unitSize) const
    {
        return at <= objectsEnd && count <= quint64(objectsEnd - at) / unitSize;
    }

    // Counts an allocation against the budget; false once the budget is spent.
    bool spend(quint64 bytes)
    {
        if (bytes > quint64(budget))
            return false;
        budget -= qint64(bytes);
        return true;
    }

    std::optional<QVariant> parseObject(quint64 index, int depth)
    {
        // The depth limit also ends containers that refer to themselves. Depth starts at 0, so 129
        // levels pass.
        if (depth > maxNesting || ++decodedObjects > maxDecodedObjects || !spend(valueCost))
            return std::nullopt;
        const std::optional<qsizetype> offset = objectOffset(index);
        if (!offset)
            return std::nullopt;
        qsizetype at = *offset;
        const quint8 marker = quint8(data[at]);
        switch (marker >> 4) {
        case Singleton:
            return parseSingleton(marker);
        case Integer:
        case Uid:
            // Integer stores its size as a power of two and Uid as bytes less one: 0x12 is 4
            // bytes, 0x82 is 3.
            return parseInteger(at + 1, (marker >> 4) == Integer ? 1 << (marker & 0x0F) : (marker & 0x0F) + 1);
        case Real:
            return parseReal(at + 1, 1 << (marker & 0x0F));
        case Date: {
            const std::optional<QVariant> seconds = parseReal(at + 1, 8);
            if (!seconds)
                return std::nullopt;
            const double ms = seconds->toDouble() * 1000.0 + double(referenceDateEpochSeconds) * 1000.0;
            // NaN, infinity and far-off values are refused before the cast to qint64, which is
            // undefined for what does not fit.
            if (!std::isfinite(ms) || std::fabs(ms) > 1e17)
                return std::nullopt;
            return QVariant(QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC));
        }
        case Data:
        case AsciiString:
        case Utf16String:
            return parseBytes(at, marker);
        case Array:
            return parseArray(at, marker, depth);
        case Dictionary:
            return parseDictionary(at, marker, depth);
        default:
            return std::nullopt;
        }
    }

    static std::optional<QVariant> parseSingleton(quint8 marker)
    {
        switch (marker) {
        case 0x00:
            // A null object is a valid result holding an empty QVariant, unlike nullopt, which
            // means failure.
            return QVariant();
        case 0x08:
            return QVariant(false);
        case 0x09:
            return QVariant(true);
        default:
            return std::nullopt;
        }
    }

    std::optional<QVariant> parseInteger(qsizetype at, int size) const
    {
        // 16-byte integers carry their value in the low 8 bytes.
        if (size == 16) {
            at += 8;
            size = 8;
        }
        // readUnsigned checks only against the whole data, so the object area is checked here.
        if (at + size > objectsEnd)
            return std::nullopt;
        const std::optional<quint64> value = readUnsigned(at, size);
        if (!value)
            return std::nullopt;
        // Narrower integers are unsigned; the 8-byte form is signed.
        return QVariant(qint64(*value));
    }

    std::optional<QVariant> parseReal(qsizetype at, int size) const
    {
        if (at + size > objectsEnd)
            return std::nullopt;
        const std::optional<quint64> bits = readUnsigned(at, size);
        if (!bits)
            return std::nullopt;
        // Sizes other than 4 and 8 fall through to failure. readUnsigned has already assembled the
        // bits as a host number, so they are copied into the value unchanged.
        if (size == 4) {
            const quint32 narrow = quint32(*bits);
            float value;
            std::memcpy(&value, &narrow, sizeof value);
            return QVariant(double(value));
        }
        if (size == 8) {
            const quint64 wide = *bits;
            double value;
            std::memcpy(&value, &wide, sizeof value);
            return QVariant(value);
        }
        return std::nullopt;
    }

    std::optional<QVariant> parseBytes(qsizetype at, quint8 marker)
    {
        const std::optional<quint64> count = readCount(at, marker);
        const quint64 unitSize = (marker >> 4) == Utf16String ? 2 : 1;
        // fits runs before spend, so the multiplication there works on a count no larger than the
        // data.
        if (!count || !fits(at, *count, unitSize))
            return std::nullopt;
        // Texts are held as UTF-16 whatever their form in the file.
        if (!spend(*count * ((marker >> 4) == Data ? 1 : 2)))
            return std::nullopt;
        const char* start = data.constData() + at;
        switch (marker >> 4) {
        case Data:
            return QVariant(QByteArray(start, qsizetype(*count)));
        case AsciiString:
            return QVariant(QString::fromLatin1(start, qsizetype(*count)));
        default: {
            QString text(qsizetype(*count), Qt::Uninitialized);
            // UTF-16 units are stored high byte first: 0x20 0xAC becomes U+20AC. Surrogate pairs
            // pass through as two units.
            for (qsizetype i = 0; i < text.size(); ++i)
                text[i] = QChar(char16_t((quint8(start[2 * i]) << 8) | quint8(start[2 * i + 1])));
            return QVariant(text);
        }
        }
    }

    std::optional<QList<quint64>> readReferences(qsizetype at, quint64 count)
    {
        // The list of references and the container's own slots for the values.
        if (!fits(at, count, referenceSize) || !spend(count * (sizeof(quint64) + quint64(valueCost))))
            return std::nullopt;
        QList<quint64> references;
        references.reserve(qsizetype(count));
        // fits covered the whole list, so readUnsigned cannot fail and its result is taken without
        // a check.
        for (quint64 i = 0; i < count; ++i)
            references.append(*readUnsigned(at + qsizetype(i) * referenceSize, referenceSize));
        return references;
    }

    std::optional<QVariant> parseArray(qsizetype at, quint8 marker, int depth)
    {
        const std::optional<quint64> count = readCount(at, marker);
        const std::optional<QList<quint64>> references = count ? readReferences(at, *count) : std::nullopt;
        if (!references)
            return std::nullopt;
        QVariantList array;
        for (quint64 reference : *references) {
            std::optional<QVariant> value = parseObject(reference, depth + 1);
            if (!value)
                return std::nullopt;
            array.append(*value);
        }
        return QVariant(array);
    }

    std::optional<QVariant> parseDictionary(qsizetype at, quint8 marker, int depth)
    {
        const std::optional<quint64> count = readCount(at, marker);
        // Caps the count so that doubling it below cannot wrap around.
        if (!count || *count > quint64(objectsEnd))
            return std::nullopt;
        const std::optional<QList<quint64>> references = readReferences(at, *count * 2);
        if (!references)
            return std::nullopt;
        QVariantMap dictionary;
        for (qsizetype i = 0; i < qsizetype(*count); ++i) {
            const std::optional<QVariant> key = parseObject(references->at(i), depth + 1);
            if (!key || key->typeId() != QMetaType::QString)
                return std::nullopt;
            // The keys come first, then the values: with 2 entries the references are key 0, key
            // 1, value 0, value 1, so value i is at i + 2.
            std::optional<QVariant> value = parseObject(references->at(i + qsizetype(*count)), depth + 1);
            if (!value)
                return std::nullopt;
            // A repeated key keeps its last value.
            dictionary.insert(key->toString(), *value);
        }
        return QVariant(dictionary);
    }

    const QByteArray& data;
    int offsetSize = 0;
    int referenceSize = 0;
    quint64 objects = 0;
    qsizetype offsetTableStart = 0;
    qsizetype objectsEnd = 0;
    int decodedObjects = 0;
    qint64 budget = 0;
};
} // namespace

std::optional<QVariant> parseBinaryPropertyList(const QByteArray& data)
{
    return BinaryPropertyListParser(data).parse();
}

} // namespace platform
