// Process entry: sets up logging, starts the server and runs the main loop.
#include <csignal>
#include <exception>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "core/ErrorReport.h"
#include "core/Server.h"
#include "core/Utils.h"

namespace
{
// 26214400 is 25 * 1024 * 1024, so the log rotates at 25 MiB. The sink keeps server.log plus up to
// three rotated files, about 100 MiB in all.
constexpr size_t LogFileMaxBytes = 26214400;
constexpr size_t LogFileCount = 3;

void SetUpLogging()
{
    try
    {
        auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::always);
        // The final false means no rotation on open: a restart goes on appending to the existing
        // server.log.
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (Utils::GetExecutableDir() / "server.log").string(), LogFileMaxBytes, LogFileCount, false);
        auto logger = std::make_shared<spdlog::logger>("bwk-server", spdlog::sinks_init_list{console, file});
        spdlog::set_default_logger(logger);
        spdlog::set_level(spdlog::level::trace);
        // Flushing from the lowest level up writes a message out as soon as it is logged, so the
        // last lines before a crash are still in the file.
        spdlog::flush_on(spdlog::level::trace);
        spdlog::set_pattern("[%T] %^%v%$", spdlog::pattern_time_type::local);
    }
    catch (const std::exception& e)
    {
        ReportError(true, "Failed to initialize logger:\n\n{}", e.what());
    }
}
}

int main()
{
    // Writes to a closed socket must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto* server = new Server();
    SetUpLogging();

    if (!server->Start())
    {
        spdlog::critical("Failed to start server! Exiting in 10 seconds..");
        Utils::SleepMs(10000);
        return 1;
    }

    // One tick, then a 10 ms sleep, gives at most about 100 ticks per second. QuitFlag is read
    // only between passes, so a running tick finishes first.
    while (!QuitFlag)
    {
        server->Tick();
        Utils::SleepMs(10);
    }
    return 0;
}
