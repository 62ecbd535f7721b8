#!/usr/bin/env bash
# Runs Lua's own test suite against the Lua library as the server builds it:
# the sources of .deps/src/lua with the project's patches, compiled as C++
# with the server's way of leaving a call (script/LuaThrow.h), under the
# stand-alone interpreter of the same tarball. Each file of the suite runs on
# its own state, the way all.lua runs it, in the suite's portable mode (its C
# modules are not built); the output of a failed file is printed.
#
# The suite is not part of this repository: LUA_TESTES names its folder
# (default shared/third-party/lua-testes beside the checkout, where CI keeps
# its copy). Without it a developer's run is skipped with a note; under
# CI=true it fails, since a check that CI cannot find has not passed. LUA_SOURCES names another Lua source tree to test, for example the
# unpatched tarball unpacked elsewhere, with none of the changes below.
#
# The count hook of scripts/patches/lua-count-hook.patch counts at jumps and
# at the starts of functions instead of at every instruction (with a count
# above 1): the one test that counts hook calls exactly at such a count is
# changed here to the figure the patch gives (db.lua: a count of 4 over a loop
# of 1000 jumps calls its hook, whose own start counts too, 333 times). The
# other one, in coroutine.lua, needs the internal test library, which the
# tarball does not ship, and is skipped by the suite itself.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
testes=${LUA_TESTES:-$root/../shared/third-party/lua-testes}
sources=${LUA_SOURCES:-$root/.deps/src/lua}
jobs=$(nproc)

if [ ! -f "$testes/all.lua" ]; then
  if [ "${CI:-}" = true ]; then
    echo "[lua-testes] no test suite in $testes: FAILED (CI runs it; set LUA_TESTES to its folder)" >&2
    exit 1
  fi
  echo "[lua-testes] no test suite in $testes: skipped (CI=true fails here)"
  exit 0
fi
[ -f "$sources/src/lua.c" ] || { echo "[lua-testes] no Lua sources in $sources (run scripts/setup.sh)" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The interpreter: every file of the library and lua.c, as C++.
mkdir -p "$scratch/obj"
find "$sources/src" -name '*.c' ! -name luac.c -print0 |
  xargs -0 -P "$jobs" -I{} sh -c 'g++ -x c++ -O2 -w -DLUA_USE_LINUX -include "$1" -c "$2" -o "$3/$(basename "$2" .c).o"' \
    _ "$root/Source/code/Server/Server/script/LuaThrow.h" {} "$scratch/obj"
g++ "$scratch/obj/"*.o -o "$scratch/lua" -ldl -lm
lua=$scratch/lua

# A writable copy: some files write temporary files beside themselves.
cp -r "$testes" "$scratch/testes"
chmod -R u+w "$scratch/testes"
if [ -z "${LUA_SOURCES:-}" ]; then
  sed -i 's/^a=0; for i=1,1000 do end; assert(250 < a and a < 255)$/a=0; for i=1,1000 do end; assert(330 < a and a < 336)/' \
    "$scratch/testes/db.lua"
  grep -q 'assert(330 < a and a < 336)' "$scratch/testes/db.lua" ||
    { echo "[lua-testes] db.lua has changed: its count-4 case was not found" >&2; exit 1; }
fi

# One file of the suite on a state of its own: the globals all.lua sets, the
# way it loads the file (most through string.dump, a few stripped, two as
# they are) and the result it expects from it.
cat > "$scratch/testes/one.lua" <<'EOF'
local name = arg[1]
_port, _soft, _nomsg = true, false, true
T = nil
ARG = arg
function Message(m) end
debug = nil
assert(os.setlocale"C")
-- all.lua traces the collector's cycles from the second file on
if name ~= "main.lua" then require"tracegc".start() end
local plain = {["strings.lua"] = true, ["literals.lua"] = true, ["gc.lua"] = true}
local stripped = {["code.lua"] = true, ["goto.lua"] = true, ["sort.lua"] = true, ["verybig.lua"] = true}
local results = {["attrib.lua"] = 27, ["locals.lua"] = 5, ["events.lua"] = 12, ["verybig.lua"] = 10}
local f = assert(loadfile(name))
if not plain[name] then f = assert(load(string.dump(f, stripped[name]))) end
if name == "big.lua" then
  f = coroutine.wrap(f)
  assert(f() == "b")
  assert(f() == "a")
  return
end
local result = f()
if name == "calls.lua" then assert(result == deep and deep) end
if results[name] then assert(result == results[name]) end
EOF

mapfile -t files < <(grep -oE "(dofile\('|report\"|report\(')[a-z0-9]+\.lua" "$testes/all.lua" |
  grep -oE '[a-z0-9]+\.lua$' | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "[lua-testes] cannot read the list of files from all.lua" >&2; exit 1; }

cd "$scratch/testes"
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
  'if timeout 600 "$1" one.lua "$2" >"$2.out" 2>&1; then echo ok >"$2.status"; else echo failed >"$2.status"; fi' _ "$lua" {}

failed=0
for file in "${files[@]}"; do
  status=$(cat "$file.status")
  echo "[lua-testes] $file: $status"
  if [ "$status" != ok ]; then
    failed=$((failed + 1))
    tail -n 15 "$file.out" | sed 's/^/    /'
  fi
done
echo "[lua-testes] $((${#files[@]} - failed)) of ${#files[@]} files passed"
[ $failed -eq 0 ]
