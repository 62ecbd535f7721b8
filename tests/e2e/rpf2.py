"""A small reader of RPF2 archives for the end-to-end tests, written from the
format's layout alone: a 2048-byte header ("RPF2", table size, entry count),
16-byte entries from offset 2048 (directories carry their first child index
with bit 31 set), the name table after them, and contents on 2048-byte
boundaries. It checks the layout as it reads."""
import struct

BLOCK = 2048


def read(data):
    """The files of an archive: archive path -> (content, resource version or
    None, resource flags or None)."""
    assert data[:4] == b"RPF2", data[:4]
    table_size, count, reserved1, reserved2 = struct.unpack_from("<4I", data, 4)
    assert (reserved1, reserved2) == (0, 0)
    assert data[20:BLOCK] == bytes(BLOCK - 20)
    data_start = BLOCK + table_size
    assert data_start % BLOCK == 0
    entries = [struct.unpack_from("<4I", data, BLOCK + 16 * i) for i in range(count)]
    names_at = BLOCK + 16 * count

    def name(offset):
        end = data.index(b"\0", names_at + offset)
        return data[names_at + offset:end].decode("ascii")

    assert name(entries[0][0]) == "/"
    files = {}
    ends = []

    def walk(index, prefix):
        name_offset, word1, word2, word3 = entries[index]
        if word2 & 0x80000000:
            assert word1 == word3
            first = word2 & 0x7FFFFFFF
            children = [name(entries[i][0]) for i in range(first, first + word1)]
            assert children == sorted(children, key=lambda text: text.encode())
            for i in range(first, first + word1):
                walk(i, prefix + name(entries[i][0]) + "/")
            return
        path = prefix[:-1]
        offset = word2 & 0xFFFFFF00
        resource = word2 & 0xFF != 0 or (word3 != word1)
        assert offset % BLOCK == 0 and offset >= data_start
        content = data[offset:offset + word1]
        assert len(content) == word1
        ends.append(offset + word1)
        files[path] = (content, word2 & 0xFF, word3) if resource else (content, None, None)

    walk(0, "")
    last_end = max(ends, default=data_start)
    assert len(data) == max(data_start, (last_end + BLOCK - 1) // BLOCK * BLOCK)
    return files
