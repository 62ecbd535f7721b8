"""The check of the layers' order (scripts/check-layers.py) against small trees
of its own: each case is one file with one include or declaration, and whether
the order core < script < content < net, with net/enet a leaf and the wiring
in core free, allows it."""
import pathlib
import subprocess
import sys

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"

# (file, its one line, allowed)
CASES = [
    ("core/Utils.cpp", '#include "core/Settings.h"', True),
    ("script/LuaVM.cpp", '#include "core/Utils.h"', True),
    ("content/Resource.cpp", '#include "script/ScriptVM.h"', True),
    ("net/Client.cpp", '#include "content/Resource.h"', True),
    ("net/Client.cpp", '#include "net/enet/ENetHost.h"', True),
    ("net/enet/ENetHost.cpp", '#include "net/enet/ENetPeer.h"', True),
    ("script/prelude/PreludeScripts.cpp", '#include "script/ScriptVM.h"', True),
    ("core/Server.cpp", '#include "net/Network.h"', True),
    ("core/Input.cpp", '#include "content/ResourceManager.h"', True),
    ("core/ServerNatives.cpp", '#include "script/NativeAdapter.h"', True),
    ("Main.cpp", '#include "net/Network.h"', True),
    ("core/Utils.cpp", '#include "script/ScriptVM.h"', False),
    ("core/Settings.h", '#include "net/Network.h"', False),
    ("script/HttpNatives.cpp", '#include "content/Resource.h"', False),
    ("script/prelude/PreludeScripts.cpp", '#include "content/Resource.h"', False),
    ("content/Resource.cpp", '#include "net/HttpServer.h"', False),
    ("content/Resource.cpp", '#include "net/enet/ENetHost.h"', False),
    ("net/enet/ENetHost.cpp", '#include "net/Network.h"', False),
    ("net/enet/ENetHost.cpp", '#include "core/Utils.h"', False),
    ("net/Client.cpp", '#include "../content/Resource.h"', False),
    ("tools/Probe.cpp", '#include "core/Utils.h"', False),
    ("content/Addon.cpp", '  #  include "net/Network.h"', False),
    ("script/ScriptVM.h", "class Resource;", False),
    ("content/Resource.h", "class Client;", False),
    ("net/Client.h", "class Resource;", True),
    ("content/Resource.h", "class ScriptVM;", True),
]

# The headers the cases name, each defining its class, so that a declaration
# ahead can be traced to its layer.
DEFINED = {
    "core/Settings.h": "Settings", "core/Utils.h": "Utils", "script/ScriptVM.h": "ScriptVM",
    "script/NativeAdapter.h": "NativeAdapter", "content/Resource.h": "Resource",
    "content/ResourceManager.h": "ResourceManager", "net/Network.h": "Network",
    "net/HttpServer.h": "HttpServer", "net/Client.h": "Client", "net/enet/ENetHost.h": "ENetHost",
    "net/enet/ENetPeer.h": "ENetPeer",
}


def run_check(root=None):
    tree = [str(root)] if root else []
    return subprocess.run([sys.executable, str(CHECK), *tree], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("name,line,allowed", CASES)
def test_each_use_is_judged_by_the_order(tmp_path, name, line, allowed):
    for header, cls in DEFINED.items():
        (tmp_path / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / header).write_text(f"#pragma once\nclass {cls} {{\n}};\n")
    target = tmp_path / name
    target.parent.mkdir(parents=True, exist_ok=True)
    previous = target.read_text() if target.exists() else ""
    target.write_text(previous + line + "\n")
    result = run_check(tmp_path)
    assert (result.returncode == 0) == allowed, result.stdout + result.stderr
    if not allowed:
        assert f"{name}:" in result.stdout


def test_the_server_follows_the_order():
    result = run_check()
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_missing_tree_fails(tmp_path):
    assert run_check(tmp_path / "absent").returncode == 1
