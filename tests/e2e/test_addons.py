"""Client add-ons: their archives built or reused, their files served over
HTTP, and their announcement to connecting clients and in the join manifest."""
import hashlib
import os
import time

import pytest

import rpf2
from game_client import SERVER_INFO, GameClient
from harness import stop
from http_client import get_json, request, wait_http
from resources import write_addon

ADDON_INFO = 2
# A game resource file: "RSC", version 0x6E at byte 4, flags 0x04030201.
RESOURCE = b"RSC\x05\x6e\x00\x00\x00\x01\x02\x03\x04" + b"model data"
CARS_META = ('<file src="data\\handling.dat" type="content"/><file src="audio/sounds.xml" type="audio"/>'
             '<file src="models/*.wft"/><stream src="car.wft"/><stream src="car.wtd"/>'
             '<siren carmodel="police" lights="3"/><siren carmodel="fbi"/>')
CARS_FILES = {"data/handling.dat": "handling\n", "audio/sounds.xml": "<sounds/>\n", "models/Police.wft": RESOURCE,
              "stream/car.wft": b"wft" * 1000, "stream/car.wtd": b"texture"}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def cars(folder):
    return write_addon(folder, "cars", CARS_META, CARS_FILES)


def start(servers, folder, addons, **overrides):
    settings = servers.default_settings(addon=list(addons), **overrides)
    server = servers.start(settings=settings, folder=folder)
    wait_http(server, settings["port"])
    server.wait_for("[Server] Episode:")
    return server, settings["port"]


def added(server, names):
    for name in names:
        server.wait_for(f"[AddonManager] Added addon {name}.")


def download(port, path):
    status, body, _ = request(port, "GET", path)
    assert status == 200, (path, status)
    return body


def connect(port, count):
    client = GameClient(port)
    client.wait_packet(ADDON_INFO, count)
    return client


def test_addon_is_built_served_announced_and_listed(servers):
    folder = servers.folder()
    cars(folder)
    server, port = start(servers, folder, ["cars"])
    added(server, ["cars"])
    assert server.has("[AddonManager] Add 1 addon.")

    archive = download(port, "/addons/cars/cars.rpf")
    with open(folder / "cache" / "addons" / "cars" / "cars.rpf", "rb") as f:
        assert f.read() == archive
    assert rpf2.read(archive) == {
        "data/handling.dat": (b"handling\n", None, None),
        "audio/sounds.xml": (b"<sounds/>\n", None, None),
        "models/police.wft": (RESOURCE, 0x6E, 0x04030201),
    }
    for name in ("car.wft", "car.wtd"):
        assert download(port, f"/addons/cars/stream/{name}") == CARS_FILES[f"stream/{name}"]

    client = connect(port, 1)
    kinds = [p[0] for p in client.packets() if p[0] in (SERVER_INFO, ADDON_INFO)]
    assert kinds[:2] == [SERVER_INFO, ADDON_INFO]
    assert client.welcome()[15] == 1
    info = client.packets(ADDON_INFO)[0][1]
    assert info == [0, "cars", sha256(archive), ["data/handling.dat"], ["audio/sounds.xml"],
                    {"car.wft": sha256(b"wft" * 1000), "car.wtd": sha256(b"texture")}, {"police": 3, "fbi": 0}]
    client.leave()

    manifest = get_json(port, "POST", "/client?version=3")
    assert manifest["addons"] == [{
        "name": "cars", "sha256": sha256(archive), "size": len(archive),
        "streamFiles": [{"name": "car.wft", "sha256": sha256(b"wft" * 1000), "size": 3000},
                        {"name": "car.wtd", "sha256": sha256(b"texture"), "size": 7}]}]
    query = get_json(port, "GET", "/query")
    assert query["addons"] == ["cars"]
    assert query["downloadSize"] == len(archive) + 3000 + 7
    with open(folder / "cache" / "addon_builds" / "cars.txt") as f:
        lines = f.read().split("\n")
    assert lines[0] == "rpf format 2"
    assert [line.split(" ")[0] for line in lines[1:4]] == ["data/handling.dat", "audio/sounds.xml", "models/Police.wft"]
    assert lines[4].startswith(f"archive {len(archive)} -") and lines[5] == ""


def test_several_addons_in_load_order_and_the_ones_that_fail(servers):
    folder = servers.folder()
    cars(folder)
    write_addon(folder, "vehicles/police", '<file src="a.dat"/>', {"a.dat": "a"})
    write_addon(folder, "Cars", '<stream src="CAR.WFT"/>', {"stream/CAR.WFT": "upper"})
    write_addon(folder, "broken", '<file src="missing.dat"/>')
    os.makedirs(folder / "addons" / "empty")
    names = ["cars", "", "vehicles\\police", "cars", "nothere", "../escape", "broken", "empty", "Cars"]
    server, port = start(servers, folder, names)
    added(server, ["cars", "vehicles/police", "Cars"])
    assert server.has("[AddonManager] Add 8 addons.")
    for line in ("[AddonManager] Failed to add addon cars (already exist).",
                 "[AddonManager] Failed to add addon nothere (directory doesn't exist).",
                 "[AddonManager] Invalid addon name '../escape'.",
                 "[AddonMeta] broken - Parse Error: file 'missing.dat' doesn't exist.",
                 "[AddonManager] Failed to add addon broken (load fail).",
                 "[AddonMeta] Failed to find meta file of addon empty (path: ",
                 "[AddonManager] Failed to add addon empty (load fail).",
                 "[AddonManager] Stream file CAR.WFT of addon Cars replaces the one of addon cars."):
        assert server.has(line), line
    assert (folder / "cache" / "addons" / "vehicles" / "police" / "police.rpf").is_file()
    assert (folder / "cache" / "addon_builds" / "vehicles" / "police.txt").is_file()
    assert rpf2.read(download(port, "/addons/vehicles/police/police.rpf")) == {"a.dat": (b"a", None, None)}
    # Stream files only: no archive, only the stream mount.
    assert download(port, "/addons/Cars/stream/CAR.WFT") == b"upper"
    assert not (folder / "cache" / "addons" / "Cars" / "Cars.rpf").exists()

    client = connect(port, 3)
    infos = [p[1] for p in client.packets(ADDON_INFO)]
    assert [(i[0], i[1]) for i in infos] == [(0, "cars"), (1, "vehicles/police"), (2, "Cars")]
    assert infos[2][2] == ""
    assert client.welcome()[15] == 3
    client.leave()
    rows = get_json(port, "POST", "/client?version=3")["addons"]
    assert [(row["name"], row["size"]) for row in rows][2] == ("Cars", 0)


def test_archive_reused_until_a_packed_file_or_the_manifest_changes(servers):
    folder = servers.folder()
    root = cars(folder)
    archive = folder / "cache" / "addons" / "cars" / "cars.rpf"
    manifest = folder / "cache" / "addon_builds" / "cars.txt"
    up_to_date = "[Addon] Archive of addon cars is up to date."

    def run():
        server, port = start(servers, folder, ["cars"])
        added(server, ["cars"])
        reused = server.has(up_to_date)
        hash_seen = get_json(port, "POST", "/client?version=3")["addons"][0]["sha256"]
        stop(server)
        with open(archive, "rb") as f:
            assert hash_seen == sha256(f.read())
        return reused, os.stat(archive).st_mtime_ns

    assert run()[0] is False
    reused, built = run()
    assert reused
    assert run() == (True, built)

    # Same content, new time: rebuilt.
    handling = os.path.join(root, "data", "handling.dat")
    os.utime(handling, ns=(time.time_ns(), time.time_ns()))
    reused, rebuilt = run()
    assert not reused and rebuilt != built

    os.remove(manifest)
    assert run()[0] is False
    text = manifest.read_bytes()
    manifest.write_bytes(text[:-2] + bytes([text[-2] ^ 1]) + text[-1:])
    assert run()[0] is False
    assert run()[0] is True

    # A changed packed file is in the next archive.
    with open(handling, "w") as f:
        f.write("changed handling\n")
    server, port = start(servers, folder, ["cars"])
    added(server, ["cars"])
    assert not server.has(up_to_date)
    files = rpf2.read(download(port, "/addons/cars/cars.rpf"))
    assert files["data/handling.dat"][0] == b"changed handling\n"


def test_stream_hashes_come_from_the_hash_cache_across_starts(servers):
    folder = servers.folder()
    root = cars(folder)
    stream = os.path.join(root, "stream", "car.wft")
    hashes = folder / "cache" / "hashes.txt"
    original = sha256(b"wft" * 1000)

    def announced():
        server, port = start(servers, folder, ["cars"])
        added(server, ["cars"])
        client = connect(port, 1)
        info = client.packets(ADDON_INFO)[0][1]
        client.leave()
        rows = get_json(port, "POST", "/client?version=3")["addons"][0]["streamFiles"]
        stop(server)
        assert rows[0]["sha256"] == info[5]["car.wft"]
        return info[5]["car.wft"]

    assert announced() == original
    assert f"{original} 3000 " in hashes.read_text()
    assert " addons/cars/stream/car.wft\n" in hashes.read_text()

    # Other bytes of the same size and time: only a cache hit still gives
    # the first file's hash.
    before = os.stat(stream)
    with open(stream, "wb") as f:
        f.write(b"WFT" * 1000)
    os.utime(stream, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert announced() == original

    # A real change moves the time: hashed again and stored.
    os.utime(stream, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000_000))
    assert announced() == sha256(b"WFT" * 1000)
    assert f"{sha256(b'WFT' * 1000)} 3000 " in hashes.read_text()
    assert original not in hashes.read_text()


def test_restart_mounts_the_kept_addons_without_building(servers):
    folder = servers.folder()
    cars(folder)
    server, port = start(servers, folder, ["cars"])
    added(server, ["cars"])
    archive = download(port, "/addons/cars/cars.rpf")
    mark = len(server.lines)
    server.send("restart\n")
    server.wait_for("[Server] Restarted server.", start=mark)
    wait_http(server, port)
    assert download(port, "/addons/cars/cars.rpf") == archive
    assert download(port, "/addons/cars/stream/car.wtd") == b"texture"
    after = server.lines[mark:]
    assert not any("[AddonManager] Add" in line or "[Addon] " in line for line in after), after
    client = connect(port, 1)
    assert client.packets(ADDON_INFO)[0][1][1] == "cars"
    client.leave()


@pytest.mark.hostile
def test_only_files_inside_the_folders_are_served(servers, tmp_path):
    folder = servers.folder()
    root = cars(folder)
    (tmp_path / "secret.wft").write_bytes(b"secret")
    os.symlink(tmp_path / "secret.wft", os.path.join(root, "stream", "leak.wft"))
    server, port = start(servers, folder, ["cars"])
    added(server, ["cars"])
    for path in ("/addons/cars/stream/leak.wft", "/addons/cars/stream/../meta.xml", "/addons/cars/stream/%2e%2e/meta.xml",
                 "/addons/cars/../../settings.xml", "/addons/cars/stream/", "/addons/cars/meta.xml",
                 "/addons/cars/stream/" + "a/" * 2000 + "x.wft"):
        status, _, _ = request(port, "GET", path)
        assert status in (400, 404), (path, status)

    # A stream entry that leads out of the folder fails the add-on's load.
    write_addon(folder, "leaky", '<stream src="l*.wft"/>')
    os.makedirs(folder / "addons" / "leaky" / "stream")
    os.symlink(tmp_path / "secret.wft", folder / "addons" / "leaky" / "stream" / "leak.wft")
    stop(server)
    server, port = start(servers, folder, ["leaky", "cars"])
    added(server, ["cars"])
    assert server.has("[AddonMeta] leaky - Parse Error: stream file 'leak.wft' is outside of the stream folder.")
    assert server.has("[AddonManager] Failed to add addon leaky (load fail).")


@pytest.mark.hostile
def test_hostile_folders_fail_only_their_addon(servers):
    folder = servers.folder()
    cars(folder)
    # Links that make a small folder look endless below "**".
    loop = write_addon(folder, "loops", '<file src="**/*.dat"/>', {"a/x.dat": "x"})
    for name in ("l1", "l2"):
        os.symlink(os.path.join(loop, "a"), os.path.join(loop, "a", name))
    write_addon(folder, "fifo", '<file src="pipe.dat"/>')
    os.mkfifo(folder / "addons" / "fifo" / "pipe.dat")
    write_addon(folder, "badxml", "<file src='x.dat'", {"x.dat": "x"})
    (folder / "addons" / "badxml" / "meta.xml").write_text("<meta><file src='x.dat'")
    nested = "<a>" * 20000 + "</a>" * 20000
    write_addon(folder, "deepxml", nested)
    server, port = start(servers, folder, ["loops", "fifo", "badxml", "deepxml", "cars"])
    added(server, ["cars"])
    for name in ("fifo", "badxml"):
        assert server.has(f"[AddonManager] Failed to add addon {name} (load fail)."), name
    assert get_json(port, "POST", "/client?version=3")["addons"][-1]["name"] == "cars"


def test_deep_folder_tree_loads(servers):
    folder = servers.folder()
    files = {}
    path = ""
    for depth in range(60):
        path += f"level{depth}/"
        for i in range(20):
            files[f"{path}file{i}.txt"] = f"{depth}-{i}"
    write_addon(folder, "deep", '<file src="**/*.txt"/>', files)
    started = time.monotonic()
    server, port = start(servers, folder, ["deep"])
    added(server, ["deep"])
    built = time.monotonic() - started
    archive = rpf2.read(download(port, "/addons/deep/deep.rpf"))
    assert len(archive) == len(files)
    assert archive["level0/level1/file3.txt"][0] == b"1-3"
    stop(server)
    started = time.monotonic()
    server, port = start(servers, folder, ["deep"])
    added(server, ["deep"])
    print(f"deep tree of {len(files)} files: built in {built:.2f}s, reused in {time.monotonic() - started:.2f}s")


def test_build_failures_leave_the_addon_out_and_a_lost_manifest_only_warns(servers):
    folder = servers.folder()
    cars(folder)
    # Different files to the meta file, one name clash in the archive.
    write_addon(folder, "clash", '<file src="a.dat"/><file src="A.dat/x.dat"/>', {"a.dat": "1", "A.dat/x.dat": "2"})
    write_addon(folder, "unwritable", '<file src="a.dat"/>', {"a.dat": "1"})
    os.makedirs(folder / "cache" / "addons")
    (folder / "cache" / "addons" / "unwritable").write_text("a file where the folder goes")
    (folder / "cache" / "addon_builds").write_text("a file where the folder goes")
    server, port = start(servers, folder, ["clash", "unwritable", "cars"])
    added(server, ["cars"])
    for line in ("[Addon] Failed to build RPF file: 'A.dat/x.dat' needs a directory 'a.dat', but that is a file.",
                 "[AddonManager] Failed to add addon clash (load fail).",
                 "[Addon] Failed to build RPF file: Could not open file for writing: ",
                 "[AddonManager] Failed to add addon unwritable (load fail).",
                 "[Addon] Failed to write build manifest of addon cars, the archive will be rebuilt on the next start."):
        assert server.has(line), line
    assert [row["name"] for row in get_json(port, "POST", "/client?version=3")["addons"]] == ["cars"]
