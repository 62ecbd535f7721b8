// Input: the console. A detached thread reads standard input line by line and
// queues commands; the main thread runs them at the start of every tick.
#pragma once

#include <cstdint>
#include <string>

#include <oneapi/tbb/concurrent_queue.h>

struct ConsoleCommand
{
    int32_t kind = 0;
    std::string argument;
};

class Input
{
public:
    enum Kind : int32_t
    {
        Stop = 0,
        Restart = 1,
        ResStart = 2,
        ResStop = 3,
        ResRestart = 4,
        Kick = 5,
        Stats = 6,
    };

    // Starts the reading thread; without `startReader` lines come only through Parse.
    explicit Input(bool startReader = true);

    void Parse(const std::string& line);
    void ProcessCommands();

    static std::string Trim(const std::string& text);
    // A client id: decimal digits only, below 65536.
    static bool ParsePlayerId(const std::string& text, uint16_t& out);

private:
    void Run();
    bool ReadLine(std::string& line);

    tbb::concurrent_queue<ConsoleCommand> queue;
};
