/*
 * Reads console lines on a background thread and carries out the commands wherever ProcessCommands
 * is called. Parse finds the first word in the command table and queues the command's kind with
 * its argument; ProcessCommands empties the queue and runs the matching functions on the server.
 * The queue separates the two sides, so the reader thread prints help but leaves server objects
 * alone.
 */
#include "core/Input.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "content/ResourceManager.h"
#include "core/Server.h"
#include "net/ClientManager.h"
#include "net/Network.h"

namespace
{
using CommandAction = void (*)(Server& server, const std::string& argument);

struct CommandInfo
{
    std::string_view word;
    // The queue carries this number and not the word, so each command needs its own.
    int32_t kind;
    bool needsArgument;
    std::string_view help;
    CommandAction run;
};

void StopServer(Server& server, const std::string& reason)
{
    server.RequestStop(reason);
}

void RestartServer(Server& server, const std::string&)
{
    server.RequestRestart();
}

// The resource manager logs why a request failed.
template <bool (ResourceManager::*Request)(std::string)>
void RequestResource(Server& server, const std::string& name)
{
    // Without a resource manager the request is dropped.
    if (server.resourceManager)
        (server.resourceManager.get()->*Request)(name);
}

void KickPlayer(Server& server, const std::string& argument)
{
    uint16_t id = 0;
    if (!Input::ParsePlayerId(argument, id))
    {
        spdlog::error("[Cmd] '{}' is not a valid player ID.", argument);
        return;
    }
    // The ID is looked up when the command runs and not when it was typed, so the player may have
    // left by then.
    Client* client = server.clientManager ? server.clientManager->FindById(id) : nullptr;
    if (client == nullptr || !server.network)
    {
        spdlog::error("[Cmd] Client with ID {} doesn't exist.", id);
        return;
    }
    server.network->QueueKick(client->peerId, "");
}

void PrintStats(Server& server, const std::string&)
{
    server.PrintStats();
}

// In the order the help lists them.
constexpr std::array<CommandInfo, 7> Commands{{
    {"stop", Input::Stop, false, "[Help] stop <reason>", StopServer},
    {"restart", Input::Restart, false, "[Help] restart", RestartServer},
    {"resstart", Input::ResStart, true, "[Help] resstart <resource>", RequestResource<&ResourceManager::StartResource>},
    {"resstop", Input::ResStop, true, "[Help] resstop <resource>", RequestResource<&ResourceManager::StopResource>},
    {"resrestart", Input::ResRestart, true, "[Help] resrestart <resource>",
     RequestResource<&ResourceManager::RestartResource>},
    {"kick", Input::Kick, true, "[Help] kick <playerid>", KickPlayer},
    {"stats", Input::Stats, false, "[Help] stats", PrintStats},
}};

void PrintHelp()
{
    spdlog::info("[Help] List of commands:");
    for (const CommandInfo& command : Commands)
        spdlog::info("{}", command.help);
}
}

Input::Input(bool startReader)
{
    // The detached thread keeps using this object and is never joined, so the object must outlive
    // it.
    if (startReader)
        std::thread(&Input::Run, this).detach();
}

// Blanks inside the text are kept: "  stop now \r" becomes "stop now", and a text of blanks alone
// becomes empty.
std::string Input::Trim(const std::string& text)
{
    constexpr std::string_view blanks = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool Input::ReadLine(std::string& line)
{
    if (!std::getline(std::cin, line))
        line.clear();
    line = Trim(line);
    return !std::cin.eof();
}

void Input::Run()
{
    std::string line;
    while (ReadLine(line))
        Parse(line);
    spdlog::info("[Input] EOF received. Exiting input loop.");
}

void Input::Parse(const std::string& line)
{
    if (line.empty())
        return;
    // Run passes trimmed lines, so the word is not empty. Only the first space splits: "stop back
    // soon" gives "stop" and "back soon".
    size_t blank = line.find(' ');
    std::string word = line.substr(0, blank);
    std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);

    if (word == "help" || word == "?" || word == "--usage")
    {
        PrintHelp();
        return;
    }
    for (const CommandInfo& command : Commands)
    {
        if (word != command.word)
            continue;
        // Repeating the command word as its argument, as in "kick kick", also asks for the help
        // text.
        if (command.needsArgument && (argument.empty() || argument == word))
            spdlog::info("{}", command.help);
        else
            queue.push({command.kind, argument});
        return;
    }
}

void Input::ProcessCommands()
{
    ConsoleCommand command;
    while (queue.try_pop(command))
    {
        auto found = std::ranges::find(Commands, command.kind, &CommandInfo::kind);
        if (found != Commands.end())
            found->run(*ServerInstance, command.argument);
    }
}

// Accepts digits only, so signs and blanks are refused, while leading zeros pass. "out" is written
// only on success.
bool Input::ParsePlayerId(const std::string& text, uint16_t& out)
{
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With digit 5 the largest value let through is
        // 1844674407370955161, which gives exactly UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // 65535 is the highest number that fits the 16-bit result.
    if (value >= 65536)
        return false;
    out = static_cast<uint16_t>(value);
    return true;
}
