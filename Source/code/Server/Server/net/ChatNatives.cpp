// The Chat natives: chat lines from scripts to one player or to all, sent
// whatever the setting `chat` says.
#include <string>

#include "net/NativeClient.h"
#include "net/NetPacket.h"
#include "script/NativeAdapter.h"

namespace
{
int32_t ChatSendMessage(ScriptVM& vm)
{
    int32_t id = 0;
    std::string text;
    if (!vm.GetInt(1, id) || !vm.GetString(2, text))
        return -1;
    const Client* client = RequireScriptClient(vm, id);
    if (client == nullptr)
        return -1;
    SendPacket(ChatMessage{text}, client->peerId);
    return 0;
}

int32_t ChatBroadcastMessage(ScriptVM& vm)
{
    std::string text;
    if (!vm.GetString(1, text))
        return -1;
    BroadcastPacket(ChatMessage{text});
    return 0;
}

NativeFunction chatNatives[] = {
    {"Chat", "SendMessage", Native<ChatSendMessage>},
    {"Chat", "BroadcastMessage", Native<ChatBroadcastMessage>},
};
}
