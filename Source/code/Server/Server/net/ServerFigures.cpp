/*
 * Gathers the figures from whichever components exist, in one pass and without caching. With no
 * server only the version is set, and a missing component leaves its fields at their defaults. The
 * download size is one sum over started resources and the listed addons, while player count and
 * names come from a single client snapshot.
 */
#include "net/ServerFigures.h"

#include "content/AddonManager.h"
#include "content/ResourceManager.h"
#include "core/Server.h"
#include "core/Utils.h"
#include "net/ClientManager.h"

ServerFigures CollectServerFigures()
{
    ServerFigures info;
    info.version = ServerVersion;
    Server* server = ServerInstance;
    if (!server)
        return info;
    if (server->settings)
    {
        info.name = Utils::ToValidUtf8(server->settings->Get<std::string>("hostname"));
        info.episode = server->settings->Get<int>("episode");
        info.maxplayers = server->settings->Get<int>("maxplayers");
    }
    if (server->resourceManager)
        for (const ResourceRow& row : server->resourceManager->GetResourceRows())
        {
            // A resource that is not started adds neither its name nor its size.
            if (!row.started)
                continue;
            info.resources.push_back(Utils::ToValidUtf8(row.name));
            info.downloadSize += row.downloadSize;
        }
    if (server->addonManager)
        for (const AddonRow& row : server->addonManager->GetAddonRows())
        {
            info.addons.push_back(Utils::ToValidUtf8(row.name));
            info.downloadSize += row.downloadSize;
        }
    if (server->clientManager)
    {
        ClientSnapshot clients = server->clientManager->GetSnapshot();
        info.players = clients.count;
        for (const auto& [id, name] : clients.names)
            info.playerlist.push_back(Utils::ToValidUtf8(name));
    }
    return info;
}
