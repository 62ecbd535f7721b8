#include "net/Session.h"

#include "net/Client.h"

Client* Session::FindBestHost(const std::function<uint32_t(const Client&)>& ping, bool availableOnly,
                              uint16_t without) const
{
    Client* best = nullptr;
    uint32_t bestPing = 0;
    for (const auto& [id, member] : members)
    {
        if (id == without || !member->ready || (availableOnly && !member->available))
            continue;
        // Members come in ascending id, so only a strictly lower ping takes
        // the place of an earlier pick.
        uint32_t memberPing = ping(*member);
        if (best == nullptr || memberPing < bestPing)
        {
            best = member;
            bestPing = memberPing;
        }
    }
    return best;
}
