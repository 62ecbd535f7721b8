"""Resources on disk for the end-to-end tests: every test file writes its
resource folders through these, below a server folder's "resources"."""
import os

from harness import script_line


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def marking(marks, label):
    """A Lua script that appends `label` to the marks file when it runs."""
    return f'local f = assert(io.open([[{marks}]], "a"))\nf:write("{label}\\n")\nf:close()\n'


def read_marks(marks):
    """The labels that marking scripts appended, in order."""
    if not os.path.exists(marks):
        return []
    with open(marks) as f:
        return f.read().split()


def lua_meta(*scripts):
    """The meta.xml of a Lua resource with the given server scripts, in order."""
    elements = "".join(f'<script src="{script}" type="server"/>' for script in scripts)
    return f'<meta type="lua">{elements}</meta>'


def write_resource(folder, name, meta, files=None):
    """Writes resources/<name>/meta.xml with `meta` and each relative path of `files`."""
    root = os.path.join(str(folder), "resources", name)
    write(os.path.join(root, "meta.xml"), meta)
    for relative, text in (files or {}).items():
        write(os.path.join(root, relative), text)
    return root


def lua_resource(folder, name, source, exports=(), client_scripts=None):
    """A Lua resource with one server script "main.lua", the given exports
    as (function, type) pairs, and client scripts by file name."""
    client_scripts = client_scripts or {}
    elements = ['<script src="main.lua" type="server"/>']
    elements += [f'<script src="{script}" type="client"/>' for script in client_scripts]
    elements += [f'<export function="{function}" type="{kind}"/>' for function, kind in exports]
    files = {"main.lua": source, **client_scripts}
    return write_resource(folder, name, f'<meta type="lua">{"".join(elements)}</meta>\n', files)


def write_addon(folder, name, meta, files=None):
    """Writes addons/<name>/meta.xml with `meta` (the children of <meta>) and
    each relative path of `files` (text or bytes); stream files go below
    "stream/"."""
    root = os.path.join(str(folder), "addons", name)
    write(os.path.join(root, "meta.xml"), f"<meta>{meta}</meta>\n")
    for relative, content in (files or {}).items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
    return root


def nut_resource(folder, name, source, exports=()):
    """A Squirrel resource with one server script "main.nut" and the given
    exports as (function, type) pairs."""
    elements = ['<script src="main.nut" type="server"/>']
    elements += [f'<export function="{function}" type="{kind}"/>' for function, kind in exports]
    return write_resource(folder, name, f'<meta type="squirrel">{"".join(elements)}</meta>\n', {"main.nut": source})


def js_resource(folder, name, source, exports=()):
    """A JavaScript resource with one server script "main.js" and the given
    exports as (function, type) pairs."""
    elements = ['<script src="main.js" type="server"/>']
    elements += [f'<export function="{function}" type="{kind}"/>' for function, kind in exports]
    return write_resource(folder, name, f'<meta type="javascript">{"".join(elements)}</meta>\n',
                          {"main.js": source})


def nut_flood(folder, count):
    """A Squirrel resource "flood" that, once its own start arrives, calls the
    event "big" with the numbers 1 to `count` and then "small" with 1 and 2,
    and logs whether each was delivered. Squirrel calls carry no time budget,
    so an event too large for a stack reaches its handlers' engines however
    long a sanitized build takes to read it."""
    return nut_resource(folder, "flood", """
Events.Subscribe("resourceStart", function(name) {
  if (name != Resource.GetCurrentName()) return;
  local numbers = array(%d);
  foreach (i, _ in numbers) numbers[i] = i + 1;
  Console.Log("big delivered " + Events.Call("big", numbers));
  Console.Log("small delivered " + Events.Call("small", [1, 2]));
});
""" % count)


def wait_flood_refused(server, count):
    """Waits for what nut_flood(folder, count) brings about beside a resource
    "victim" that handles "big" (logging "big ran") and "small" (logging
    "small ran " and its two arguments): "big" is refused at the victim's
    stack, and "small" still reaches it after."""
    server.wait_for("[ResourceEvent] Refused to call a handler function of event big in resource victim: "
                    f"its {count} arguments do not fit on the script stack.")
    server.wait_for(script_line("victim", "small ran 12"))
    server.wait_for(script_line("flood", "small delivered true"))
    assert not server.has("big ran")
