"""Resource folders on disk: what a resource may reach through links, and
folders that are odd on purpose (FIFOs, devices, link lattices, deep nesting,
patterns that would backtrack). Every odd resource fails alone; the server
keeps ticking."""
import os
import stat

import pytest

from harness import in_order, start_resources as start, stop
from resources import lua_meta, marking, read_marks, write, write_resource


def assert_still_ticking(server, folder, marks):
    """A resource started from the console after the odd ones runs."""
    write_resource(folder, "after", lua_meta("main.lua"), {"main.lua": marking(marks, "after")})
    server.send("resstart after\n")
    server.wait_for("[ResourceManager] Started resource after.")
    assert read_marks(marks)[-1] == "after"
    stop(server)


def test_links_reach_only_places_inside_the_resource_folder(servers):
    folder = servers.folder()
    marks = os.path.join(folder, "marks.txt")
    elsewhere = os.path.join(folder, "elsewhere")
    write(os.path.join(elsewhere, "evil.lua"), marking(marks, "outside"))
    write(os.path.join(elsewhere, "lib", "evil.lua"), marking(marks, "outside"))

    # A literal source naming a link to a file outside, a literal path through
    # a linked folder, and the same folder found through a pattern.
    root = write_resource(folder, "filelink", lua_meta("evil.lua"))
    os.symlink(os.path.join(elsewhere, "evil.lua"), os.path.join(root, "evil.lua"))
    root = write_resource(folder, "folderlink", lua_meta("lib/evil.lua"))
    os.symlink(os.path.join(elsewhere, "lib"), os.path.join(root, "lib"))
    root = write_resource(folder, "patternlink", lua_meta("lib/*.lua"))
    os.symlink("../../elsewhere/lib", os.path.join(root, "lib"))
    # A ".." after a link climbs from where the link leads.
    root = write_resource(folder, "climblink", lua_meta("lib/../lib/evil.lua"))
    os.symlink(os.path.join(elsewhere, "lib"), os.path.join(root, "lib"))

    # Links to other places inside the folder, and a folder that is a link.
    root = write_resource(folder, "inner", lua_meta("alias/main.lua", "pinned.lua"),
                          {"real/main.lua": marking(marks, "inner/alias"),
                           "real/other.lua": marking(marks, "inner/pinned")})
    os.symlink("real", os.path.join(root, "alias"))
    os.symlink(os.path.join(root, "real", "other.lua"), os.path.join(root, "pinned.lua"))
    stored = write_resource(os.path.join(folder, "store"), "linked", lua_meta("main.lua"),
                            {"main.lua": marking(marks, "linked")})
    os.symlink(stored, os.path.join(folder, "resources", "linked"))

    server = start(servers, folder, ["filelink", "folderlink", "patternlink", "climblink", "inner", "linked"])
    in_order(server, [
        "[ResourceMeta] filelink - Parse Error: script 'evil.lua' doesn't exist.",
        "[ResourceManager] Failed to start resource filelink (load fail).",
        "[ResourceMeta] folderlink - Parse Error: script 'lib/evil.lua' doesn't exist.",
        "[ResourceManager] Failed to start resource folderlink (load fail).",
        "[ResourceMeta] patternlink - Parse Error: script '../../elsewhere/lib/evil.lua' doesn't exist.",
        "[ResourceManager] Failed to start resource patternlink (load fail).",
        "[ResourceMeta] climblink - Parse Error: script 'lib/../lib/evil.lua' doesn't exist.",
        "[ResourceManager] Failed to start resource climblink (load fail).",
        "[ResourceMeta] Add script alias/main.lua to resource inner.",
        "[ResourceMeta] Add script pinned.lua to resource inner.",
        "[ResourceManager] Started resource inner.",
        "[ResourceManager] Started resource linked.",
    ])
    assert read_marks(marks) == ["inner/alias", "inner/pinned", "linked"]
    stop(server)


def make_device(path):
    """A character device like /dev/zero, which never ends; False where the
    system does not let us make one."""
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
        return True
    except OSError:
        return False


@pytest.mark.hostile
def test_fifos_devices_and_oversized_patterns_fail_alone(servers):
    folder = servers.folder()
    marks = os.path.join(folder, "marks.txt")
    root = write_resource(folder, "fifometa", "")
    os.remove(os.path.join(root, "meta.xml"))
    os.mkfifo(os.path.join(root, "meta.xml"))
    root = write_resource(folder, "fifoscript", lua_meta("main.lua"))
    os.mkfifo(os.path.join(root, "main.lua"))
    root = write_resource(folder, "device", lua_meta("main.lua"))
    has_device = make_device(os.path.join(root, "main.lua"))
    # A name the old matcher took exponential time to refuse.
    write_resource(folder, "backtrack", lua_meta("main.lua", "*a*a*a*a*a*a*a*a*a*a*a*a*b"),
                   {"main.lua": marking(marks, "backtrack"), "a" * 200: ""})
    long_source = "*/" * 100000 + "main.lua"
    write_resource(folder, "longsource", lua_meta(long_source), {"main.lua": ""})

    server = start(servers, folder, ["fifometa", "fifoscript", "device", "backtrack", "longsource"])
    expected = [
        "[ResourceMeta] Failed to load meta file of resource fifometa (error: not a regular file).",
        "[ResourceFile] Failed to open main.lua of resource fifoscript.",
        "[Resource] Unable to open main.lua of resource fifoscript.",
        "[ResourceManager] Failed to start resource fifoscript (start fail).",
    ]
    if has_device:
        expected += ["[ResourceFile] Failed to open main.lua of resource device.",
                     "[ResourceManager] Failed to start resource device (start fail)."]
    expected += [
        "[ResourceManager] Started resource backtrack.",
        f"[ResourceMeta] longsource - Parse Error: pattern '{long_source}' can't be expanded (longer than 4096 bytes).",
    ]
    in_order(server, expected)
    assert read_marks(marks) == ["backtrack"]
    assert_still_ticking(server, folder, marks)


DEEP_NAME = "d" * 14


def make_deep(root, depth):
    """`depth` nested folders below `root`, with x.lua at the bottom, made
    through descriptors since the whole path is longer than the system lets
    one call name."""
    fds = [os.open(root, os.O_RDONLY | os.O_DIRECTORY)]
    try:
        for _ in range(depth):
            os.mkdir(DEEP_NAME, dir_fd=fds[-1])
            fds.append(os.open(DEEP_NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
        os.close(os.open("x.lua", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fds[-1]))
    finally:
        for fd in fds:
            os.close(fd)


def remove_deep(root, depth):
    fds = [os.open(root, os.O_RDONLY | os.O_DIRECTORY)]
    try:
        for _ in range(depth):
            fds.append(os.open(DEEP_NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
        os.unlink("x.lua", dir_fd=fds[-1])
        for level in range(depth, 0, -1):
            os.close(fds.pop())
            os.rmdir(DEEP_NAME, dir_fd=fds[level - 1])
    finally:
        for fd in fds:
            os.close(fd)


@pytest.mark.hostile
def test_link_lattice_ends_in_the_pattern_error(servers):
    folder = servers.folder()
    marks = os.path.join(folder, "marks.txt")
    # Each level holds two links to the next: no cycle, yet 2^7 ways down to
    # the 1000 files of the last level below "**".
    root = write_resource(folder, "lattice", '<meta type="lua"><file src="l/0/**"/></meta>',
                          {f"l/7/f{i}": "" for i in range(1000)})
    for level in range(7):
        os.makedirs(os.path.join(root, "l", str(level)))
        for link in ("a", "b"):
            os.symlink(f"../{level + 1}", os.path.join(root, "l", str(level), link))
    server = start(servers, folder, ["lattice"])
    # The search reads its 100000 entries before it stops: about two seconds
    # here, several times that under a sanitizer.
    in_order(server, [
        "[ResourceMeta] lattice - Parse Error: pattern 'l/0/**' can't be expanded "
        "(visits more than 100000 folder entries).",
        "[ResourceManager] Failed to start resource lattice (load fail).",
    ], timeout=60.0)
    assert_still_ticking(server, folder, marks)


@pytest.mark.hostile
def test_nesting_deeper_than_a_path_ends_in_the_pattern_error(servers):
    folder = servers.folder()
    marks = os.path.join(folder, "marks.txt")
    depth = 300  # 15 bytes a level: past the 4096 bytes a path may have
    deep = write_resource(folder, "deep", lua_meta("**/*.lua"))
    make_deep(deep, depth)
    try:
        server = start(servers, folder, ["deep"])
        in_order(server, [
            "[ResourceMeta] deep - Parse Error: pattern '**/*.lua' can't be expanded (",
            "[ResourceManager] Failed to start resource deep (load fail).",
        ])
        assert_still_ticking(server, folder, marks)
    finally:
        remove_deep(deep, depth)
