"""Resources' client files against the real server: the copies clients
download from the cache folder, their encryption under the pass phrase, the
hashes the start packet announces, and hostile client files."""
import hashlib
import os

import pytest
from Cryptodome.Cipher import AES

from game_client import GameClient
from resources import write_resource

RESOURCE_START = 9
SECRET = "correct horse battery"

META = ('<meta type="lua">'
        '<script src="main.lua" type="server"/>'
        '<script src="scripts/client/ui.lua" type="client"/>'
        '<script src="empty.lua" type="client"/>'
        '<script src="shared.lua" type="shared"/>'
        '<file src="data/blob.bin"/>'
        '</meta>\n')
SOURCES = {
    "main.lua": "Console.Log('server side')\n",
    "scripts/client/ui.lua": "-- client side\n",
    "empty.lua": "",
    "shared.lua": "x = 1\n" * 20,
}
BLOB = bytes(range(256)) * 4


def make_resource(folder, name="pack", meta=META):
    root = write_resource(folder, name, meta, SOURCES)
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    with open(os.path.join(root, "data", "blob.bin"), "wb") as f:
        f.write(BLOB)
    return root


def cache_folder(folder, name="pack"):
    return os.path.join(str(folder), "cache", "resources", name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cached_files(folder, name="pack"):
    root = cache_folder(folder, name)
    return sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                  for d, _, files in os.walk(root) for f in files)


def decrypt(secret, data):
    """What a client does with the pass phrase of the welcome packet."""
    derived = hashlib.pbkdf2_hmac("sha256", secret.encode(), b"", 15000, 32)
    cipher = AES.new(derived[:16], AES.MODE_EAX, nonce=derived[16:], mac_len=16)
    return cipher.decrypt_and_verify(data[:-16], data[-16:])


def start(servers, folder, resources, **overrides):
    settings = servers.default_settings(resource=resources, **overrides)
    server = servers.start(settings=settings, folder=folder)
    return server, settings


def start_packet(port):
    client = GameClient(port)
    client.welcome()
    client.join("alice")
    return client, client.wait_packet(RESOURCE_START)[1]


def test_encrypted_scripts_decrypt_independently_and_match_the_start_packet(servers):
    folder = servers.folder()
    make_resource(folder)
    server, settings = start(servers, folder, ["pack"], secret=SECRET)
    server.wait_for("[ResourceManager] Started resource pack.")
    client, (name, _, paths, hashes, types, _) = start_packet(settings["port"])
    client.leave()

    assert name == "pack"
    assert list(paths.values()) == ["scripts/client/ui.lua", "empty.lua", "shared.lua", "data/blob.bin"]
    assert list(types.values()) == [0, 0, 2, 3]
    cache = cache_folder(folder)
    assert cached_files(folder) == sorted(paths.values())
    for index, path in paths.items():
        data = read(os.path.join(cache, path))
        assert hashes[index] == hashlib.sha256(data).hexdigest(), path
        if path == "data/blob.bin":
            assert data == BLOB
        else:
            assert len(data) == len(SOURCES[path]) + 16
            assert decrypt(SECRET, data) == SOURCES[path].encode()
            tampered = data[:-1] + bytes([data[-1] ^ 1])
            with pytest.raises(ValueError):
                decrypt(SECRET, tampered)

    # The pass phrase reaches clients only in the welcome packet.
    server.stop()
    assert not any(SECRET in line for line in server.raw)
    assert SECRET.encode() not in read(os.path.join(str(folder), "server.log"))


def test_without_a_pass_phrase_every_copy_is_its_source(servers):
    folder = servers.folder()
    make_resource(folder)
    server, settings = start(servers, folder, ["pack"])
    server.wait_for("[ResourceManager] Started resource pack.")
    client, (_, _, paths, hashes, _, _) = start_packet(settings["port"])
    client.leave()
    for index, path in paths.items():
        source = read(os.path.join(str(folder), "resources", "pack", path))
        assert read(os.path.join(cache_folder(folder), path)) == source
        assert hashes[index] == hashlib.sha256(source).hexdigest()


def test_a_restart_drops_files_no_longer_listed_and_refreshes_changed_ones(servers):
    folder = servers.folder()
    root = make_resource(folder)
    server, settings = start(servers, folder, ["pack"])
    server.wait_for("[ResourceManager] Started resource pack.")
    assert "scripts/client/ui.lua" in cached_files(folder)

    # The client script becomes server-only and the plain file leaves the list.
    with open(os.path.join(root, "meta.xml"), "w") as f:
        f.write('<meta type="lua"><script src="main.lua" type="server"/>'
                '<script src="scripts/client/ui.lua" type="server"/>'
                '<script src="shared.lua" type="shared"/></meta>\n')
    with open(os.path.join(root, "shared.lua"), "w") as f:
        f.write("y = 2\n")
    mark = len(server.lines)
    server.send("resrestart pack\n")
    server.wait_for("[ResourceManager] Restarted resource pack.", start=mark)

    assert cached_files(folder) == ["shared.lua"]
    assert read(os.path.join(cache_folder(folder), "shared.lua")) == b"y = 2\n"
    client, (_, _, paths, hashes, _, _) = start_packet(settings["port"])
    client.leave()
    assert paths == {0: "shared.lua"}
    assert hashes == {0: hashlib.sha256(b"y = 2\n").hexdigest()}


def test_the_server_start_leaves_the_hash_cache_file_alone_without_entries(servers):
    # Resource copies are hashed directly: nothing enters the hash cache.
    folder = servers.folder()
    make_resource(folder)
    server, _ = start(servers, folder, ["pack"])
    server.wait_for("[ResourceManager] Started resource pack.")
    assert not os.path.exists(os.path.join(str(folder), "cache", "hashes.txt"))


def alive(server):
    mark = len(server.lines)
    server.send("resstart good\n")
    server.wait_for("[ResourceManager] Started resource good.", start=mark)


def one_file_resource(folder, name, make):
    root = write_resource(folder, name, '<meta type="lua"><script src="main.lua" type="server"/>'
                                        '<file src="payload.bin"/></meta>\n', {"main.lua": ""})
    make(os.path.join(root, "payload.bin"))
    return root


@pytest.mark.hostile
def test_hostile_client_files_fail_their_resource_only(servers, tmp_path):
    folder = servers.folder()
    secret_file = tmp_path / "outside.txt"
    secret_file.write_bytes(b"private data outside the resource")
    one_file_resource(folder, "linked", lambda p: os.symlink(secret_file, p))
    one_file_resource(folder, "fifo", os.mkfifo)
    one_file_resource(folder, "folder", os.mkdir)
    make_resource(folder, "good")
    server, _ = start(servers, folder, ["linked", "fifo", "folder"])
    for name in ("linked", "fifo", "folder"):
        server.wait_for(f"[ResourceManager] Failed to start resource {name} (load fail).")
    alive(server)
    cache = os.path.join(str(folder), "cache", "resources")
    for name in ("linked", "fifo", "folder"):
        assert not os.path.exists(os.path.join(cache, name, "payload.bin"))


@pytest.mark.hostile
def test_a_huge_client_file_is_streamed_not_held_in_memory(servers):
    folder = servers.folder()
    size = 512 * 1024 * 1024
    def sparse(path):
        with open(path, "wb") as f:
            f.truncate(size)
    one_file_resource(folder, "huge", sparse)
    make_resource(folder, "good")
    server, settings = start(servers, folder, ["huge"], secret=SECRET)
    server.wait_for("[ResourceManager] Started resource huge.", timeout=120)
    copy = os.path.join(cache_folder(folder, "huge"), "payload.bin")
    assert os.path.getsize(copy) == size
    with open(f"/proc/{server.proc.pid}/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    assert peak < 256 * 1024, f"peak resident {peak} KiB"
    alive(server)
