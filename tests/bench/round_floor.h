// What the two round floors (lua_round_floor.cpp, js_round_floor.cpp) share:
// their command line, the files they read and the ticks they run.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace RoundFloor
{
// The clock of the scripts advances this much from tick to tick, and a paced
// run sleeps this long after each tick, as the server's main loop does.
constexpr long TickMilliseconds = 10;

struct Options
{
    std::string prelude;
    std::string resources;
    int count = 0;
    long ticks = 0;
    bool paced = false;
};

// PRELUDE RESOURCES COUNT TICKS hot|paced; a wrong count of arguments ends
// the program with 2.
inline Options ReadOptions(int argc, char** argv)
{
    if (argc != 6)
    {
        std::fprintf(stderr, "usage: %s PRELUDE RESOURCES COUNT TICKS hot|paced\n", argv[0]);
        std::exit(2);
    }
    return {argv[1], argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::string(argv[5]) == "paced"};
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
    {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The name of the resource at `index`, which is also its file's name.
inline std::string ResourceName(int index)
{
    char name[16];
    std::snprintf(name, sizeof name, "bench%03d", index);
    return name;
}

inline double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline void SleepOneTick()
{
    timespec left{0, TickMilliseconds * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
    {
    }
}

// Runs the ticks: each advances `now` and calls `step`, which runs the rounds
// that are due; a paced run sleeps after each. The seconds spent in `step`.
template <typename Step>
double RunTicks(const Options& options, long& now, Step step)
{
    double spent = 0;
    for (long tick = 0; tick < options.ticks; ++tick)
    {
        now += TickMilliseconds;
        double start = Seconds();
        step();
        spent += Seconds() - start;
        if (options.paced)
            SleepOneTick();
    }
    return spent;
}
}
