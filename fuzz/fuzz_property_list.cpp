// libFuzzer target: both property-list readers. The first byte picks the binary reader (with its
// magic put in front) or the XML one.
#include "BinaryPropertyList.h"
#include "XmlPropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (data[0] & 1)
        platform::parseBinaryPropertyList(QByteArray(platform::binaryPropertyListMagic) + body);
    else
        platform::parseXmlPropertyList(body);
    return 0;
}
