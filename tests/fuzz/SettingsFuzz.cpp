// The settings file as an owner might mistype it: any bytes as settings.xml.
// Whatever it holds, every number ends inside its range, and what is loaded
// writes out as a file that loads back to the same numbers and switches.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "core/Settings.h"

namespace
{
struct Range
{
    const char* key;
    int min;
    int max;
};

constexpr Range Ranges[] = {
    {"port", 1024, 65535}, {"relayport", 1024, 65535}, {"maxplayers", 1, 100}, {"episode", 0, 2}, {"loglevel", 0, 6},
};

constexpr const char* Switches[] = {"listed", "chat", "gameevents", "joinsolosession", "serversessions", "developer"};

void CheckRanges(const Settings& settings)
{
    for (const Range& range : Ranges)
    {
        int value = settings.Get<int>(range.key);
        FuzzSupport::Check(value >= range.min && value <= range.max, range.key);
    }
}

void CheckSameValues(const Settings& a, const Settings& b)
{
    for (const Range& range : Ranges)
        FuzzSupport::Check(a.Get<int>(range.key) == b.Get<int>(range.key), "a number changed on its way back");
    for (const char* key : Switches)
        FuzzSupport::Check(a.Get<bool>(key) == b.Get<bool>(key), "a switch changed on its way back");
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = (FuzzSupport::ScratchFolder() / "settings.xml").string();
    const std::string saved = (FuzzSupport::ScratchFolder() / "saved.xml").string();
    FuzzSupport::WriteFile(input, FuzzSupport::Text(data, size));

    Settings settings;
    if (!settings.Load(input, false))
        return 0;
    CheckRanges(settings);

    // A settings file is written only where none exists yet, with the values
    // already in the table: load the input, then point the same table at a
    // missing file.
    std::filesystem::remove(saved);
    Settings writer;
    writer.Load(input, false);
    FuzzSupport::Check(writer.Load(saved, true), "the settings could not be written");
    Settings reread;
    FuzzSupport::Check(reread.Load(saved, false), "the written settings do not load");
    CheckSameValues(settings, reread);
    return 0;
}
