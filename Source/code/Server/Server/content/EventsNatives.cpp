// The Events natives: scripts subscribe to events, trigger and cancel them,
// and send events to clients.
#include "content/EventsNatives.h"

#include <fmt/format.h>

#include "content/Resource.h"
#include "content/ResourceCallDepth.h"
#include "content/ResourceManager.h"
#include "core/Recycled.h"
#include "script/NativeAdapter.h"

// The array header only announces how many elements follow, so Pack must write exactly one after
// it: the text starts with byte 0x91, then the list. The string is built from pointer and size
// because the bytes may include zeros.
std::string SerializeArguments(const ScriptContext::ArgumentList& args)
{
    msgpack::sbuffer buffer;
    ScriptContext::Packer packer(buffer);
    packer.pack_array(1);
    args.Pack(packer);
    return std::string(buffer.data(), buffer.size());
}

namespace
{
// Reads the optional argument list at `index`: absent means empty.
bool ReadOptionalList(ScriptVM& vm, int index, ScriptContext::ArgumentList& args)
{
    // The count is tested first, so a missing list never reaches Read: Call with only a name has 1
    // argument, 1 < 2 holds, and args stays as the caller made it.
    return vm.GetArgCount() < index || args.Read(&vm, index);
}

// Remote events travel as packets through the network; without one (an engine
// run on its own) there is no client, so every client id is unknown and a
// broadcast reaches nobody.
bool SendEventToClient(uint16_t id, const std::string& name, const std::string& payload)
{
    ContentPublisher* publisher = ResourceManager::PublisherOfRunningServer();
    return publisher && publisher->SendEvent(id, name, payload);
}

void BroadcastEventToClients(const std::string& name, const std::string& payload)
{
    if (ContentPublisher* publisher = ResourceManager::PublisherOfRunningServer())
        publisher->BroadcastEvent(name, payload);
}

// As in the natives below, -1 reports failure, while 0 or 1 is the number of results pushed for
// the script.
int32_t Subscribe(ScriptVM& vm)
{
    std::string name;
    ScriptFunctionPtr handler;
    bool allowRemote = false;
    if (!vm.GetString(1, name) || !vm.GetFunction(2, handler))
        return -1;
    // Remote triggering is opt-in: without a third argument allowRemote stays false, but one that
    // is present has to read as a bool.
    if (vm.GetArgCount() >= 3 && !vm.GetBool(3, allowRemote))
        return -1;
    Resource* resource = Resource::Of(vm);
    // A VM that belongs to no resource has nowhere to keep the handler, so the call then succeeds
    // without subscribing. AddHandler returning false is reported as the memory limit.
    if (resource && !resource->AddHandler(name, std::move(handler), allowRemote))
    {
        // Shifting by 20 turns bytes into MiB, so 4194304 would print as 4.
        vm.ThrowError(fmt::format("The event handlers of this resource would hold more than {} MiB.",
                                   ResourceEvent::MaxHandlerBytes >> 20));
        return -1;
    }
    return 0;
}

int32_t EventsCall(ScriptVM& vm)
{
    std::string name;
    Recycled<ScriptContext::ArgumentList> args;
    if (!vm.GetString(1, name) || !ReadOptionalList(vm, 2, *args))
        return -1;
    // Handlers may call Events.Call again, so the depth is tested before any of them runs; a
    // refused call raises an error and triggers nothing.
    if (!ResourceCallDepth::HasRoom())
    {
        vm.ThrowError(ResourceCallDepth::RefusalText());
        return -1;
    }
    ResourceManager* manager = ResourceManager::OfRunningServer();
    // Without a manager no handler runs and the script gets true; otherwise it gets the result of
    // TriggerEvent.
    vm.PushBool(!manager || manager->TriggerEvent(name, *args, ServerEventSource, false));
    return 1;
}

int32_t CallRemote(ScriptVM& vm)
{
    std::string name;
    int32_t id = 0;
    ScriptContext::ArgumentList args;
    if (!vm.GetString(1, name) || !vm.GetInt(2, id) || !ReadOptionalList(vm, 3, args))
        return -1;
    // Client ids are 16 bits wide; the error names the id as the script gave it.
    if (!SendEventToClient(static_cast<uint16_t>(id), name, SerializeArguments(args)))
    {
        vm.ThrowError(fmt::format("Client with ID {} doesn't exist.", id));
        return -1;
    }
    return 0;
}

int32_t BroadcastRemote(ScriptVM& vm)
{
    std::string name;
    ScriptContext::ArgumentList args;
    if (!vm.GetString(1, name) || !ReadOptionalList(vm, 2, args))
        return -1;
    // Unlike CallRemote, this raises no error when there is nobody to send to.
    BroadcastEventToClients(name, SerializeArguments(args));
    return 0;
}

int32_t GetSource(ScriptVM& vm)
{
    Resource* resource = Resource::Of(vm);
    // Outside a resource the answer is the same source that EventsCall passes for events triggered
    // by scripts.
    vm.PushInt(resource ? resource->GetSource() : ServerEventSource);
    return 1;
}

int32_t Cancel(ScriptVM&)
{
    // Cancelling takes neither the VM nor a resource: the state belongs to ResourceEventManager
    // and is shared by all scripts.
    ResourceEventManager::CancelEvent();
    return 0;
}

int32_t WasLastCanceled(ScriptVM& vm)
{
    vm.PushBool(ResourceEventManager::WasLastCanceled());
    return 1;
}

const NativeFunction eventsNatives[] = {
    {"Events", "Subscribe", Native<Subscribe>},
    {"Events", "Call", Native<EventsCall>},
    {"Events", "CallRemote", Native<CallRemote>},
    {"Events", "BroadcastRemote", Native<BroadcastRemote>},
    {"Events", "GetSource", Native<GetSource>},
    {"Events", "Cancel", Native<Cancel>},
    {"Events", "WasLastCanceled", Native<WasLastCanceled>},
};
}
