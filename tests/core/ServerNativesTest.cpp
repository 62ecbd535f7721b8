// The Server natives from a real Lua engine against a Server with its settings.
#include "core/Server.h"
#include "script/LuaVMTestSupport.h"

using namespace ScriptTest;

namespace
{
// CallText returns Lua values as text: strings in single quotes, integers with a leading "i".
class ServerNativesTest : public LuaVMTest
{
protected:
    ServerNativesTest()
    {
        server.settings = std::make_unique<Settings>();
        // QuitFlag is shared by the whole process, so it is reset before and after each test.
        QuitFlag = false;
    }
    ~ServerNativesTest() override
    {
        // This body runs before the server member is destroyed, so the global pointer never
        // outlives the object it points to.
        ServerInstance = nullptr;
        QuitFlag = false;
    }

    // Gives the message of the error that the call raises, with its chunk name and line, or nil
    // when the call succeeds.
    std::string ErrorOf(const std::string& call)
    {
        return CallText("local ok, err = pcall(function() " + call + " end) return err");
    }

    Server server;
};
}

TEST_F(ServerNativesTest, NameAndVersion)
{
    EXPECT_EQ(CallText("return Server.GetName()"), "'Brindlewick Server'");
    EXPECT_EQ(CallText("Server.SetName('Night Shift') return Server.GetName()"), "'Night Shift'");
    EXPECT_EQ(server.settings->Get<std::string>("hostname"), "Night Shift");
    // Lua turns a number into text where a string is expected, while a table is refused below and
    // leaves the name as it was.
    EXPECT_EQ(CallText("Server.SetName(42) return Server.GetName()"), "'42'");
    EXPECT_EQ(CallText("return Server.GetVersion()"), "'2.6.1'");
    EXPECT_EQ(ErrorOf("Server.SetName({})"), "'main.lua:1: bad argument #1 to 'SetName' (string expected, got table)'");
    EXPECT_EQ(CallText("return Server.GetName()"), "'42'");
}

TEST_F(ServerNativesTest, MaxPlayersAreClampedWithTheSettingsWarning)
{
    const struct
    {
        int count;
        const char* read;
        const char* warning;
    } cases[] = {
        {0, "i1", "[Settings] Value for maxplayers (0) below min (1). Clamped."},
        {1000, "i100", "[Settings] Value for maxplayers (1000) above max (100). Clamped."},
        {-5, "i1", "[Settings] Value for maxplayers (-5) below min (1). Clamped."},
        {50, "i50", nullptr},
        {100, "i100", nullptr},
    };
    for (const auto& c : cases)
    {
        // Otherwise a warning from an earlier row would make the rows that expect none fail.
        log.Clear();
        EXPECT_EQ(CallText("Server.SetMaxPlayers(" + std::to_string(c.count) + ") return Server.GetMaxPlayers()"),
                  c.read)
            << c.count;
        if (c.warning)
            EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
        else
            EXPECT_FALSE(log.Contains("Clamped")) << log.Text();
    }
    EXPECT_EQ(ErrorOf("Server.SetMaxPlayers(2.5)"),
              "'main.lua:1: bad argument #1 to 'SetMaxPlayers' (number has no integer representation)'");
    // The refused fraction changed nothing: the limit is still that of the last row.
    EXPECT_EQ(CallText("return Server.GetMaxPlayers()"), "i100");
}

TEST_F(ServerNativesTest, StopTakesAnOptionalReasonAndRefusesATable)
{
    EXPECT_EQ(ErrorOf("Server.Stop({})"), "'main.lua:1: bad argument #1 to 'Stop' (string expected, got table)'");
    // An explicit nil is refused although the reason may be left out altogether.
    EXPECT_EQ(ErrorOf("Server.Stop(nil)"), "'main.lua:1: bad argument #1 to 'Stop' (string expected, got nil)'");
    // The refused calls logged no request.
    EXPECT_FALSE(log.Contains("[Server]")) << log.Text();

    Call("Server.Stop(5)");
    EXPECT_TRUE(log.Contains("[Server] Stop server (reason: 5).\n")) << log.Text();
    Call("Server.Stop()");
    EXPECT_TRUE(log.Contains("[Server] Stop server.\n"));
    // The request takes effect on the next tick.
    EXPECT_FALSE(QuitFlag);
    // Stop only records the request; the tick carries it out and sets QuitFlag.
    server.Tick();
    EXPECT_TRUE(QuitFlag);
    EXPECT_TRUE(log.Contains("[Server] Stopped server."));
}

TEST_F(ServerNativesTest, ChangedNameAndLimitSurviveARestart)
{
    // The argument given to Restart does not appear in the log line.
    Call("Server.SetName('Kept') Server.SetMaxPlayers(7) Server.Restart('ignored')");
    EXPECT_TRUE(log.Contains("[Server] Restart server.\n")) << log.Text();
    server.Tick();
    // A restart ends within the tick and must not ask the process to quit.
    EXPECT_FALSE(QuitFlag);
    EXPECT_TRUE(log.Contains("[Server] Restarted server."));
    EXPECT_EQ(CallText("return Server.GetName()"), "'Kept'");
    EXPECT_EQ(CallText("return Server.GetMaxPlayers()"), "i7");
}

TEST_F(ServerNativesTest, WithoutAServerEveryNativeButTheVersionRaises)
{
    // Takes the settings away while the server itself remains; the natives that need them must
    // raise an error instead of using a null pointer.
    std::unique_ptr<Settings> settings = std::move(server.settings);
    for (const char* call : {"Server.GetName()", "Server.SetName('x')", "Server.GetMaxPlayers()",
                             "Server.SetMaxPlayers(3)"})
        EXPECT_EQ(ErrorOf(call), "'main.lua:1: The server is not available.'") << call;
    // With no server at all, Stop and Restart raise the same error.
    ServerInstance = nullptr;
    for (const char* call : {"Server.Stop()", "Server.Restart()", "Server.GetName()"})
        EXPECT_EQ(ErrorOf(call), "'main.lua:1: The server is not available.'") << call;
    EXPECT_EQ(CallText("return Server.GetVersion()"), "'2.6.1'");
}
