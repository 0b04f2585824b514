// libFuzzer target: arbitrary datagrams into decapsulate, against a tunnel waiting for a handshake
// response and against one with an established session. The first byte picks the tunnel and how
// much output room it gets.
#include "engine_pair.h"

#include <cstdlib>

namespace {

EnginePair &pendingTunnel()
{
    static EnginePair pair = [] {
        EnginePair p;
        p.answer(p.output(p.force()));
        return p;
    }();
    return pair;
}

EnginePair &establishedTunnel()
{
    static EnginePair pair = [] {
        EnginePair p(25);
        if (p.handshake().empty())
            std::abort();
        return p;
    }();
    return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    EnginePair &pair = data[0] & 1 ? establishedTunnel() : pendingTunnel();
    const size_t capacity = data[0] & 2 ? size_t(data[0] >> 2) : pair.out.size();
    const WireguardResult result = pair.tunnel->decapsulate(data + 1, size - 1, pair.out.data(), capacity);
    // Forged input can never authenticate, so nothing may come out but an error.
    if (result.op != WIREGUARD_ERROR || result.size == 0 || result.size > WIREGUARD_ERR_INTERNAL)
        std::abort();
    return 0;
}
