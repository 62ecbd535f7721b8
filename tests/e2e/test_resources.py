"""Resources: real Lua resources on disk started from the settings and from the console."""
import os

import pytest

from harness import in_order, start_resources as start, stop
from resources import lua_meta, marking, read_marks, write_resource


class Resources:
    """Resource folders of one server folder, and the file their scripts mark."""

    def __init__(self, folder):
        self.folder = folder
        self.root = os.path.join(folder, "resources")
        self.marks = os.path.join(folder, "marks.txt")

    def make(self, name, meta, files=None):
        write_resource(self.folder, name, meta, files)

    def make_marking(self, name, scripts=("main.lua",)):
        """A resource whose server scripts mark "<name>/<script>", in order."""
        self.make(name, lua_meta(*scripts), {s: marking(self.marks, f"{name}/{s}") for s in scripts})

    def read_marks(self):
        return read_marks(self.marks)


@pytest.mark.hostile
def test_settings_resources_start_in_order_and_failures_are_skipped(servers):
    folder = servers.folder()
    res = Resources(str(folder))
    res.make_marking("alpha", ["one.lua", "two.lua"])
    res.make_marking("beta")
    res.make("badxml", '<meta type="lua"><script src="main.lua" type="server"></meta>')
    res.make("outside", '<meta type="lua"><script src="../alpha/one.lua" type="server"/></meta>')
    res.make("absolute", '<meta type="lua"><file src="/etc/hostname"/></meta>')
    res.make("syntax", '<meta type="lua"><script src="main.lua" type="server"/></meta>',
             {"main.lua": marking(res.marks, "syntax") + "local = 1\n"})
    res.make("runtime", '<meta type="lua"><script src="main.lua" type="server"/></meta>',
             {"main.lua": marking(res.marks, "runtime") + "\n\nerror('stopped at line three')\n"})
    names = ["alpha", "missing", "badxml", "outside", "absolute", "syntax", "runtime", "beta", "ALPHA", "../up"]
    server = start(servers, folder, names)

    in_order(server, [
        "[ResourceManager] Start 10 resources.",
        "[ResourceManager] Start resource alpha.",
        "[ResourceMeta] Add script one.lua to resource alpha.",
        "[ResourceMeta] Add script two.lua to resource alpha.",
        "[Resource] Started resource alpha.",
        "[ResourceManager] Started resource alpha.",
        "[ResourceManager] Failed to start resource missing (directory doesn't exist).",
        "[ResourceMeta] Failed to load meta file of resource badxml (error: ",
        "[ResourceManager] Failed to start resource badxml (load fail).",
        "[ResourceMeta] outside - Parse Error: script '../alpha/one.lua' doesn't exist.",
        "[ResourceManager] Failed to start resource outside (load fail).",
        "[ResourceMeta] absolute - Parse Error: file '/etc/hostname' doesn't exist.",
        "[ResourceManager] Failed to start resource absolute (load fail).",
        "[LuaVM] Error parsing script main.lua in resource syntax: main.lua:4:",
        "[ResourceManager] Failed to start resource syntax (start fail).",
        "[LuaVM] Error loading script main.lua in resource runtime: main.lua:6: stopped at line three",
        "[ResourceManager] Failed to start resource runtime (start fail).",
        "[ResourceManager] Started resource beta.",
        "[ResourceManager] Failed to start resource ALPHA (already running).",
        "[ResourceManager] Invalid resource name '../up'.",
    ])
    # A script that fails to parse runs no line; one that fails later ran up to there.
    assert res.read_marks() == ["alpha/one.lua", "alpha/two.lua", "runtime", "beta/main.lua"]

    server.send("stats\n")
    server.wait_for("[Stats] Resources:")
    rows = [server.wait_for(f"[Stats]   {name:<24} running  peak call") for name in ("alpha", "beta")]
    assert len(rows) == 2

    stop(server)
    messages = server.messages()
    assert "[Resource] Stopped resource alpha." in messages and "[Resource] Stopped resource beta." in messages
    assert messages.index("[Resource] Stopped resource beta.") < messages.index("[Server] Stopped server.")


def visible(name):
    return not (len(name) >= 2 and name.startswith(".") and "." not in name[1:])


def listing(folder, suffix="", dirs=False):
    """Visible names of a folder in the order the system lists them."""
    return [n for n in os.listdir(folder) if visible(n) and n.endswith(suffix)
            and os.path.isdir(os.path.join(folder, n)) == dirs]


def folders_below(root, relative):
    """`relative` and every visible folder below it, each followed by its own."""
    result = [relative]
    for name in listing(os.path.join(root, relative), dirs=True):
        result += folders_below(root, f"{relative}/{name}")
    return result


@pytest.mark.hostile
def test_wildcard_sources_pick_files_in_listing_order(servers):
    folder = servers.folder()
    res = Resources(str(folder))
    scripts = ["lib/a.lua", "lib/b.lua", "lib/.lua", "lib/sub/x.lua", "mods/m.lua", "mods/deep/er/n.lua",
               "mods/deep/o.lua", "mods/.cache/h.lua", "mods/.hid.lua", "v1.lua", "v2.lua", "v10.lua",
               "set/ax.lua", "set/bx.lua", "set/cx.lua"]
    files = {s: marking(res.marks, s) for s in scripts}
    files.update({"lib/notes.txt": "", "files/readme.txt": "", "files/.env": "", "files/.env.local": "",
                  "files/run.EXE": "", "files/.cache/skip.txt": ""})
    res.make("globs", '<meta type="lua">'
                      '<file src="files/*"/>'
                      '<script src="lib/*.lua" type="server"/>'
                      '<script src="mods/**/*.lua" type="shared"/>'
                      '<script src="v?.lua" type="server"/>'
                      '<script src="set/[!c]*.lua" type="server"/>'
                      '<script src="none/*.lua" type="server"/>'
                      '</meta>', files)
    root = os.path.join(res.root, "globs")

    expected = [f"lib/{n}" for n in listing(os.path.join(root, "lib"), ".lua")]
    for sub in folders_below(root, "mods"):
        expected += [f"{sub}/{n}" for n in listing(os.path.join(root, sub), ".lua")]
    expected += [n for n in listing(root, ".lua") if len(n) == 6 and n.startswith("v")]
    expected += [f"set/{n}" for n in listing(os.path.join(root, "set"), ".lua") if not n.startswith("c")]
    plain = [f"files/{n}" for n in listing(os.path.join(root, "files"))]

    server = start(servers, folder, ["globs"])
    server.wait_for("[ResourceManager] Started resource globs.")
    added = [m.split(" ")[3] for m in server.messages()
             if m.startswith("[ResourceMeta] Add ") and m.endswith(" to resource globs.")]
    assert added == expected + plain
    assert res.read_marks() == expected
    # Hidden entries are skipped; a further dot makes a name visible again.
    assert "lib/.lua" not in added and "mods/.cache/h.lua" not in added and "files/.env" not in added
    assert "mods/.hid.lua" in added and "files/.env.local" in added and "files/run.EXE" in added
    assert "mods/deep/er/n.lua" in added and "lib/sub/x.lua" not in added


def test_console_starts_stops_and_restarts_resources(servers):
    folder = servers.folder()
    res = Resources(str(folder))
    res.make_marking("alpha")
    server = start(servers, folder, ["alpha"])
    server.wait_for("[ResourceManager] Started resource alpha.")

    server.send("resstart\nresstop resstop\nresrestart\n")
    in_order(server, ["[Help] resstart <resource>", "[Help] resstop <resource>",
                      "[Help] resrestart <resource>"])
    server.send("resstart ../x\nresstop ghost\nresstart ghost\nresstart ALPHA\nresrestart maps//..\n")
    in_order(server, [
        "[ResourceManager] Invalid resource name '../x'.",
        "[ResourceManager] Failed to stop resource ghost (not running).",
        "[ResourceManager] Failed to start resource ghost (directory doesn't exist).",
        "[ResourceManager] Failed to start resource ALPHA (already running).",
        "[ResourceManager] Invalid resource name 'maps//..'.",
    ])

    # The restart finishes on the resource tick, under the name it was started with.
    server.send("resrestart Alpha\n")
    in_order(server, ["[ResourceManager] Restart resource Alpha.", "[Resource] Stopped resource alpha.",
                      "[Resource] Started resource alpha.", "[ResourceManager] Restarted resource alpha."])
    assert res.read_marks() == ["alpha/main.lua"] * 2

    # A stop takes effect at the resource tick of the same server tick, after
    # every console command of that tick: the start typed with it still finds
    # the resource running.
    server.send("resstop alpha\nresstart alpha\n")
    in_order(server, ["[ResourceManager] Stop resource alpha.",
                      "[ResourceManager] Failed to start resource alpha (already running).",
                      "[Resource] Stopped resource alpha.", "[ResourceManager] Stopped resource alpha."])

    res.make_marking("beta")
    server.send("resrestart alpha\nresstart beta\nresstop beta\n")
    in_order(server, ["[ResourceManager] Restart resource alpha.", "[ResourceManager] Started resource alpha.",
                      "[ResourceManager] Started resource beta.", "[ResourceManager] Stop resource beta.",
                      "[ResourceManager] Stopped resource beta."])
    assert res.read_marks() == ["alpha/main.lua"] * 3 + ["beta/main.lua"]

    server.send("stats\n")
    server.wait_for(f"[Stats]   {'alpha':<24} running  peak call")
    stop(server)


def test_server_restart_starts_the_resources_again(servers):
    folder = servers.folder()
    res = Resources(str(folder))
    res.make_marking("alpha")
    server = start(servers, folder, ["alpha"])
    server.wait_for("[ResourceManager] Started resource alpha.")
    server.send("restart\n")
    in_order(server, ["[Server] Restart server.", "[Resource] Stopped resource alpha.",
                      "[Server] Stopped server.", "[ResourceManager] Start 1 resource.",
                      "[ResourceManager] Started resource alpha.", "[Server] Restarted server."])
    assert res.read_marks() == ["alpha/main.lua"] * 2
    stop(server)


@pytest.mark.hostile
def test_endless_script_is_ended_by_its_time_budget(servers):
    folder = servers.folder()
    res = Resources(str(folder))
    res.make("spin", '<meta type="lua"><script src="main.lua" type="server"/></meta>',
             {"main.lua": "while true do end\n"})
    res.make_marking("after")
    server = start(servers, folder, ["spin", "after"])
    in_order(server, [
        "[ResourceManager] Start resource spin.",
        "[LuaVM] Error loading script main.lua in resource spin: ",
        "[ResourceManager] Failed to start resource spin (start fail).",
        "[ResourceManager] Started resource after.",
    ])
    assert any("exceeded its execution time budget of 5000 ms" in m for m in server.messages())
    assert res.read_marks() == ["after/main.lua"]
    stop(server)
