// The console's commands: each word reaches its own action, on the tick that
// processes the queue, in typing order.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "content/ResourceManager.h"
#include "core/Input.h"
#include "core/Server.h"

namespace
{
// The newline that ends the text adds no empty line at the end.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}
}

TEST(InputTest, EachCommandRunsItsOwnActionInTypingOrder)
{
    // Level and message only, so the expected lines hold no times.
    LogCapture log("%l %v");
    Server server;
    server.resourceManager = std::make_unique<ResourceManager>();
    Input input(false);
    for (const char* line : {"stop  server update", "resstart nowhere", "resstop nowhere", "resrestart nowhere",
                             "kick 7", "kick 7x", "restart now", "stats extra"})
        input.Parse(line);
    // Parse only queues; nothing is carried out or logged before ProcessCommands.
    EXPECT_EQ(log.Text(), "");

    input.ProcessCommands();
    std::vector<std::string> lines = Lines(log.Text());
    // An assertion, because the code below reads up to lines[11]; the statistics may add further
    // lines.
    ASSERT_GE(lines.size(), 12u);
    // Only one space after "stop" is taken as the separator, so the second stays in the reason.
    // The restart of a resource that isn't running goes straight to a start, which fails here. The
    // word after "restart" does not show up in the log.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 11),
              (std::vector<std::string>{
                  "warning [Server] Stop server (reason:  server update).",
                  "info [ResourceManager] Start resource nowhere.",
                  "error [ResourceManager] Failed to start resource nowhere (directory doesn't exist).",
                  "info [ResourceManager] Stop resource nowhere.",
                  "error [ResourceManager] Failed to stop resource nowhere (not running).",
                  "info [ResourceManager] Restart resource nowhere.",
                  "info [ResourceManager] Start resource nowhere.",
                  "error [ResourceManager] Failed to start resource nowhere (directory doesn't exist).",
                  "error [Cmd] Client with ID 7 doesn't exist.",
                  "error [Cmd] '7x' is not a valid player ID.",
                  "warning [Server] Restart server.",
              }));
    // The uptime varies, so only the start of the line is compared.
    EXPECT_TRUE(lines[11].starts_with("info [Stats] Uptime ")) << lines[11];

    log.Clear();
    // A second pass logs nothing, as the first one emptied the queue.
    input.ProcessCommands();
    EXPECT_EQ(log.Text(), "");
}
