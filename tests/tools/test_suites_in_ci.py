"""The suites that CI runs from outside the repository fail the run under
CI=true when they cannot be found, and are only skipped, with a note, in a
developer's run."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# (script, the variable that names where its suite is)
SUITES = [("scripts/lua-testes.sh", "LUA_TESTES")]


@pytest.mark.parametrize("script,variable", SUITES)
@pytest.mark.parametrize("ci,code", [("true", 1), ("", 0)])
def test_a_missing_suite_fails_only_in_ci(tmp_path, script, variable, ci, code):
    env = {**os.environ, "CI": ci, variable: str(tmp_path / "absent")}
    result = subprocess.run([str(ROOT / script)], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == code, result.stdout + result.stderr
    assert str(tmp_path / "absent") in result.stdout + result.stderr

