// The client a native names: scripts pass a client id as a signed integer,
// and the id is its low 16 bits, so 65537 names client 1.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "core/Server.h"
#include "net/ClientManager.h"
#include "script/ScriptVM.h"

inline Client* FindScriptClient(int32_t id)
{
    return ServerInstance->clientManager->FindById(static_cast<uint16_t>(id));
}

// The client, or null after the script error that names the id as the script
// gave it.
inline Client* RequireScriptClient(ScriptVM& vm, int32_t id)
{
    Client* client = FindScriptClient(id);
    if (client == nullptr)
        vm.ThrowError(fmt::format("Client with ID {} doesn't exist.", id));
    return client;
}
