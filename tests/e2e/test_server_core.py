"""The server process: settings file, logging, console and the stop/restart cycle."""
import os
import signal
import time

import pytest

from harness import script_line, start_resources
from resources import lua_resource


DEFAULT_SETTINGS_FILE = (
    "<settings>\n"
    "    <chat>true</chat>\n"
    "    <developer>false</developer>\n"
    "    <episode>0</episode>\n"
    "    <gameevents>false</gameevents>\n"
    "    <hostaddress>127.0.0.1</hostaddress>\n"
    "    <hostname>Brindlewick Server</hostname>\n"
    "    <joinsolosession>false</joinsolosession>\n"
    "    <listed>true</listed>\n"
    "    <listingkey></listingkey>\n"
    "    <loglevel>2</loglevel>\n"
    "    <maxplayers>32</maxplayers>\n"
    "    <port>9999</port>\n"
    "    <relayport>9998</relayport>\n"
    "    <secret></secret>\n"
    "    <serversessions>true</serversessions>\n"
    "    <statstoken></statstoken>\n"
    "</settings>\n"
)


def test_first_start_writes_defaults_and_logs(servers):
    # The defaults announce the server to the master list: only loopback exists here.
    server = servers.start(settings=False, netns=True)
    folder = server.folder
    assert open(os.path.join(folder, "settings.xml")).read() == DEFAULT_SETTINGS_FILE
    created = server.wait_for("[Settings] File doesn't exist, will be created now (")
    assert server.lines[created].endswith(f"({folder}/settings.xml).")
    for text in ["[Server] Version 2.6.1 Linux Server", "[Server] Port: 9999", "[Server] Host Address: 127.0.0.1",
                 "[Server] Max Players: 32", "[Server] Game Events: Disabled", "[Server] Episode: IV"]:
        assert server.has(text), text

    server.send("stop\n")
    assert server.wait_exit() == 0
    messages = server.messages()
    assert "[Server] Stop server." in messages
    assert messages[-1] == "[Server] Stopped server."

    # The console carries colour codes even through a pipe; the log file never does.
    assert all("\x1b[" in line for line in server.raw if line)
    log = open(os.path.join(folder, "server.log"), encoding="utf-8").read()
    assert "\x1b" not in log
    assert "[Server] Episode: IV" in log and "[Server] Stopped server." in log


@pytest.mark.hostile
def test_settings_are_clamped_and_checked(servers):
    text = ("<config>\n"
            "  <port>80</port>\n  <maxplayers>500</maxplayers>\n  <relayport> 5000</relayport>\n"
            "  <episode>2 (TBOGT)</episode>\n  <gameevents>YES</gameevents>\n  <listed>on</listed>\n"
            "  <colour>red</colour>\n  <hostname></hostname>\n  <loglevel>1</loglevel>\n"
            "  <resource>first</resource>\n  <resource>second</resource>\n"
            "</config>\n")
    server = servers.start(settings_text=text)
    for line in ["[Settings] Value for port (80) below min (1024). Clamped.",
                 "[Settings] Value for maxplayers (500) above max (100). Clamped.",
                 "[Settings] Invalid int value for relayport:  5000",
                 "[Settings] Setting colour doesn't exist.",
                 "[Server] Port: 1024", "[Server] Max Players: 100", "[Server] Game Events: Enabled",
                 "[Server] Episode: TBOGT"]:
        assert server.has(line), line
    server.send("stop\n")
    assert server.wait_exit() == 0
    # The file is written only when it is created.
    assert open(os.path.join(server.folder, "settings.xml")).read() == text


@pytest.mark.hostile
def test_malformed_settings_fail_the_start(servers):
    text = "<settings><port>1</settings>"
    started = time.monotonic()
    server = servers.start(settings_text=text, wait_started=False)
    assert server.wait_exit() == 1
    assert time.monotonic() - started >= 10
    messages = server.messages()
    path = os.path.join(server.folder, "settings.xml")
    assert messages[-3:] == [f"[Settings] Failed to load file ({path}).", "[Server] Failed to open settings file.",
                             "Failed to start server! Exiting in 10 seconds.."]
    assert open(path).read() == text


def test_unwritable_log_file_aborts_before_anything_else(servers):
    folder = servers.folder()
    (folder / "server.log").mkdir()
    server = servers.start(settings=False, folder=folder, wait_started=False)
    assert server.wait_exit() == -signal.SIGABRT
    stderr = server.stderr.decode()
    assert stderr.startswith("[Fatal Error] Failed to initialize logger:\n\n")
    assert "server.log" in stderr
    assert server.lines == []
    assert sorted(os.listdir(folder)) == ["bwk-server", "server.log"]


def test_console_parsing(servers):
    server = servers.start()
    server.send("  help \t\n")
    server.wait_for("[Help] stats")
    mark = len(server.lines)
    server.send("Stop\nSTATS\nstop\tnow\n\nkick\nresstart resstart\nresstop\nresrestart\nkick 12a\nkick -1\n"
                "kick 65536\nkick 00012\nkick 0\nunknown words here\n")
    server.wait_for("[Cmd] Client with ID 0 doesn't exist.", start=mark)
    lines = [m for m in server.messages()[mark:] if m.startswith(("[Help]", "[Cmd]"))]
    assert lines == [
        "[Help] kick <playerid>",
        "[Help] resstart <resource>",
        "[Help] resstop <resource>",
        "[Help] resrestart <resource>",
        "[Cmd] '12a' is not a valid player ID.",
        "[Cmd] '-1' is not a valid player ID.",
        "[Cmd] '65536' is not a valid player ID.",
        "[Cmd] Client with ID 12 doesn't exist.",
        "[Cmd] Client with ID 0 doesn't exist.",
    ]
    help_lines = ["[Help] List of commands:", "[Help] stop <reason>", "[Help] restart",
                  "[Help] resstart <resource>", "[Help] resstop <resource>", "[Help] resrestart <resource>",
                  "[Help] kick <playerid>", "[Help] stats"]
    # Other threads log meanwhile (the network starts up): keep the help lines only.
    assert [m for m in server.messages() if m.startswith("[Help]")][:8] == help_lines

    # The relay starts on the network thread, maybe after the first ticks.
    server.wait_for("[NetRelay] Game relay listening on")
    server.send("stats extra\n")
    server.wait_for("[Stats] No resources.")
    assert server.wait_for("[Stats] Uptime 0h 0m ") >= 0
    assert server.has("[Stats] ENet: 0 packets sent (0.00 MiB), 0 received (0.00 MiB), queued 0 out / 0 in.")
    assert server.has("[Stats] Relay packets: 0 relayed, 0 no target, 0 bad token, 0 bad source, 0 malformed, "
                      "0 send errors.")

    server.send("stop  server update\n")
    assert server.wait_exit() == 0
    assert "[Server] Stop server (reason:  server update)." in server.messages()


def test_restart_keeps_running(servers):
    server = servers.start()
    server.send("restart now\n")
    server.wait_for("[Server] Restarted server.")
    messages = [m for m in server.messages() if m.startswith(("[Server]", "[ResourceManager]"))]
    start = messages.index("[Server] Restart server.")
    assert messages[start:start + 4] == ["[Server] Restart server.", "[Server] Stopped server.",
                                         "[ResourceManager] Start 0 resources.", "[Server] Restarted server."]
    # Still ticking: commands are still run.
    server.send("stats\n")
    server.wait_for("[Stats] No resources.")
    server.send("stop\n")
    assert server.wait_exit() == 0


def test_end_of_input_without_final_newline_is_dropped(servers):
    # Its timer logs at most once a tick, so the second line after the end of
    # input comes from a tick that took its commands after the end of input.
    folder = servers.folder()
    lua_resource(folder, "ticker", "Timer.SetInterval(1, function() Console.Log('tick') end)\n")
    server = start_resources(servers, folder, ["ticker"])
    server.send("stop")
    server.close_input()
    end = server.wait_for("[Input] EOF received. Exiting input loop.")
    server.wait_for(script_line("ticker", "tick"), start=server.wait_for(script_line("ticker", "tick"), start=end) + 1)
    assert server.proc.poll() is None, "the last line without a line break must not run"
    assert not server.has("[Server] Stop server")
