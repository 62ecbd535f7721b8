"""The HTTP endpoint at the edges of what clients send, through real
clients: byte ranges are answered as ranges."""
import os

from resources import write_resource
from test_http import request, wait_http

WHOLE = b"0123456789"
RANGES = [
    ({"Range": "bytes=2-4"}, 206, "bytes 2-4/10", b"234"),
    ({"Range": "bytes=7-"}, 206, "bytes 7-9/10", b"789"),
    ({"Range": "bytes=-3"}, 206, "bytes 7-9/10", b"789"),
    ({"Range": "bytes=8-100"}, 206, "bytes 8-9/10", b"89"),
    ({"Range": "bytes=10-"}, 416, "bytes */10", b""),
    ({"Range": "bytes=-0"}, 416, "bytes */10", b""),
    ({"Range": "bytes=0-0,2-3"}, 200, None, WHOLE),
    ({"Range": "bytes=2-4", "If-Range": '"an-old-copy"'}, 200, None, WHOLE),
    ({}, 200, None, WHOLE),
]


def test_byte_ranges_are_answered_as_ranges(servers):
    folder = servers.folder()
    root = write_resource(folder, "r1", '<meta type="lua"><script src="main.lua" type="server"/>'
                          '<file src="big.bin"/><file src="empty.bin"/></meta>\n',
                          {"main.lua": "", "big.bin": "", "empty.bin": ""})
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(WHOLE)
    settings = servers.default_settings(resource=["r1"])
    server = servers.start(settings=settings, folder=folder)
    port = settings["port"]
    wait_http(server, port, ["r1"])
    for headers, status, content_range, body in RANGES:
        got_status, got_body, response = request(port, "GET", "/resources/r1/big.bin", headers)
        assert (got_status, response.getheader("Content-Range"), got_body) == (status, content_range, body), headers
    status, body, response = request(port, "HEAD", "/resources/r1/big.bin", {"Range": "bytes=2-4"})
    assert (status, body, response.getheader("Content-Length")) == (206, b"", "3")
    # An empty file has a length too, and no byte to give a range of.
    status, body, response = request(port, "GET", "/resources/r1/empty.bin")
    assert (status, body, response.getheader("Content-Length")) == (200, b"", "0")
    assert request(port, "GET", "/resources/r1/empty.bin", {"Range": "bytes=0-"})[0] == 416
