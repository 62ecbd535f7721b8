// ContentPublisher: what resources and add-ons need of the network layer above
// them, declared here so that content never includes it: the folders they
// serve on the HTTP endpoint, and what the game's clients are told when a
// resource starts or stops or a script sends them an event. The network layer
// implements it (NetContentPublisher); the Server links it to the resource and
// add-on managers whenever it builds the components, at start and restart.
// Main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

class Resource;

enum class FolderMount
{
    Mounted,
    Refused,     // the endpoint would not serve the folder under the prefix
    NoEndpoint,  // there is no HTTP endpoint to mount on
};

class ContentPublisher
{
public:
    virtual FolderMount MountFolder(const std::string& prefix, const std::filesystem::path& folder) = 0;
    virtual void UnmountFolder(const std::string& prefix) = 0;

    // Tells every connected client that the resource started, with its files
    // and client exports, or that the resource of this name stopped.
    virtual void AnnounceStart(const Resource& resource) = 0;
    virtual void AnnounceStop(const std::string& name) = 0;

    // A script's event for one client (false when no client has the id) or
    // for all of them; the payload is the packed argument list.
    virtual bool SendEvent(uint16_t clientId, const std::string& name, const std::string& payload) = 0;
    virtual void BroadcastEvent(const std::string& name, const std::string& payload) = 0;

protected:
    ~ContentPublisher() = default;
};
