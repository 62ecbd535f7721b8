"""The bare interpreters of the three script engines, built from the same
unpacked and patched sources in .deps/src that the server links, with the
same compiler flags, into .deps/bare/: Lua's standalone `lua` (compiled as
C++ with the server's own way of leaving a call), QuickJS's `qjs` and
Squirrel's `sq`. The script benchmark runs the same script work in them that
its resources run in the server. Nothing is downloaded: a missing source tree
means scripts/setup.sh has not run.
"""
import os
import shutil
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPS = os.path.join(REPO, ".deps")
BARE = os.path.join(DEPS, "bare")
# Lua's call machinery leaves a call the way the server's does (see the header).
LUA_THROW = os.path.join(REPO, "Source", "code", "Server", "Server", "script", "LuaThrow.h")
# The server's RelWithDebInfo flags, which its Lua library is compiled with.
LUA_FLAGS = ["-O2", "-g", "-DNDEBUG", "-DLUA_USE_LINUX", "-w"]


def _run(command, cwd=None):
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise OSError(f"{' '.join(command[:3])} ... failed:\n{done.stdout.decode(errors='replace')[-2000:]}")


def _fresh(sources, target):
    """Whether `target` is newer than every file of the `sources` folder."""
    if not os.path.exists(target):
        return False
    built = os.path.getmtime(target)
    for folder, _, files in os.walk(sources):
        if any(os.path.getmtime(os.path.join(folder, name)) > built for name in files):
            return False
    return True


def _source(name):
    folder = os.path.join(DEPS, "src", name)
    if not os.path.isdir(folder):
        raise OSError(f"{folder} is missing: run scripts/setup.sh first")
    return folder


def build_lua():
    sources = os.path.join(_source("lua"), "src")
    target = os.path.join(BARE, "lua", "lua")
    if _fresh(sources, target):
        return target
    objects = os.path.join(BARE, "lua", "obj")
    os.makedirs(objects, exist_ok=True)
    outputs = []
    compiles = []
    for name in sorted(os.listdir(sources)):
        if not name.endswith(".c") or name == "luac.c":
            continue
        output = os.path.join(objects, name[:-2] + ".o")
        extra = ["-include", LUA_THROW] if name == "ldo.c" else []
        compiles.append(subprocess.Popen(["g++", "-x", "c++", *LUA_FLAGS, *extra, "-c", os.path.join(sources, name),
                                          "-o", output], stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
        outputs.append(output)
    failed = [process for process in compiles if process.wait() != 0]
    if failed:
        raise OSError("the bare Lua did not compile:\n" + failed[0].stdout.read().decode(errors="replace")[-2000:])
    _run(["g++", "-o", target, *outputs, "-ldl", "-lm"])
    return target


def _build_floor(name, library, target, compile_flags, libraries):
    """The floor program `name`.cpp of this folder (see its header), compiled
    with `compile_flags` and linked with `libraries`, unless `target` is
    newer than the source, the floors' shared header and `library`."""
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.join(here, f"{name}.cpp")
    inputs = (source, os.path.join(here, "round_floor.h"), library)
    if os.path.exists(target) and os.path.getmtime(target) > max(os.path.getmtime(path) for path in inputs):
        return target
    os.makedirs(os.path.dirname(target), exist_ok=True)
    _run(["g++", "-x", "c++", *compile_flags, source, "-x", "none", *libraries, "-o", target, "-ldl", "-lm",
          "-lpthread"])
    return target


def build_lua_floor():
    """The Lua floor, linked with the bare Lua's objects."""
    lua = build_lua()
    objects = os.path.join(BARE, "lua", "obj")
    library = [os.path.join(objects, name) for name in sorted(os.listdir(objects)) if name != "lua.o"]
    return _build_floor("lua_round_floor", lua, os.path.join(BARE, "floors", "lua_round_floor"),
                        [*LUA_FLAGS, "-I", os.path.join(_source("lua"), "src")], library)


def build_js_floor():
    """The JavaScript floor, linked with the QuickJS library that the set-up
    built for the server from the same sources and flags as the bare qjs."""
    library = os.path.join(DEPS, "prefix", "lib", "libquickjs.a")
    if not os.path.exists(library):
        raise OSError(f"{library} is missing: run scripts/setup.sh first")
    return _build_floor("js_round_floor", library, os.path.join(BARE, "floors", "js_round_floor"),
                        ["-O2", "-g", "-DNDEBUG", "-isystem", os.path.join(DEPS, "prefix", "include", "quickjs")],
                        [library])


def build_quickjs():
    """qjs by QuickJS's own Makefile, which built the server's libquickjs.a
    with the same flags; in a copy, so that the set-up's tree stays as it was."""
    sources = _source("quickjs")
    copy = os.path.join(BARE, "quickjs")
    target = os.path.join(copy, "qjs")
    if _fresh(sources, target):
        return target
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(sources, copy, ignore=shutil.ignore_patterns(".obj", "*.a"))
    _run(["make", "-j4", "qjs"], cwd=copy)
    return target


def build_squirrel():
    """sq by Squirrel's own build with the flags of the set-up's, but with the
    library's default memory functions, which the server replaces."""
    sources = _source("squirrel")
    build = os.path.join(BARE, "squirrel")
    target = os.path.join(build, "sq", "sq_static")
    if _fresh(sources, target):
        return target
    _run(["cmake", "-S", sources, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
          "-DCMAKE_POSITION_INDEPENDENT_CODE=ON"])
    _run(["cmake", "--build", build, "--target", "sq_static"])
    return target


BUILDERS = {"lua": build_lua, "javascript": build_quickjs, "squirrel": build_squirrel}
FLOOR_BUILDERS = {"lua": build_lua_floor, "javascript": build_js_floor}


def interpreter(engine):
    """The path of the bare interpreter of `engine` (a key of BUILDERS), built
    first when missing or older than its sources."""
    return BUILDERS[engine]()


def cpu_seconds(command):
    """The processor time (user and system) that `command` took, and its
    output."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise OSError(f"{command[0]} failed:\n{output.decode(errors='replace')[-2000:]}")
    return usage.ru_utime + usage.ru_stime, output.decode(errors="replace")
