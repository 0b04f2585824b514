// libFuzzer target: a DNS reply to an SRV query, as the resolver reads it from one datagram, and
// each record's data as the SRV lookup takes it apart.
#include "DnsRecordQuery.h"
#include "DnsSrv.h"

#include <arpa/nameser.h>

#include <cstdlib>

namespace {

void takeRecord(int32_t error, uint16_t type, uint16_t recordClass, uint16_t length, const unsigned char* rdata,
                uint32_t, void*)
{
    if (error != platform::resolv::NoError || (length > 0 && rdata == nullptr))
        std::abort();
    if (type != ns_t_srv || recordClass != ns_c_in || length <= 6)
        return;
    char target[NS_MAXDNAME];
    if (platform::resolv::expandDomainName(rdata, rdata + length, rdata + 6, target, sizeof target) >= 0)
        DnsSrv::isValidHostName(target);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    platform::resolv::deliverAnswerRecords(data, int(size), &takeRecord, nullptr);
    return 0;
}
