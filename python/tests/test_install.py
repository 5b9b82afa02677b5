import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[1]


@pytest.mark.install
def test_pip_installs_the_package_offline_into_a_venv(tmp_path):
    # A copy of the tree, so the build's leftovers stay out of the clone.
    tree = tmp_path / "tree"
    shutil.copytree(SOURCE.parent, tree, ignore=shutil.ignore_patterns("build*", ".git", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation", "--quiet", str(tree / "python")],
        check=True, env=env, cwd=tmp_path, timeout=1200,
    )
    probe = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import os, orbisto, orbisto.pandas, orbisto.dask; print(orbisto.__file__); "
         "print(orbisto.lookup('8.8.8.8')['country_code']); "
         "print(all(os.path.exists(os.path.join(os.path.dirname(orbisto.__file__), n)) for n in ('LICENSE', 'NOTICE', 'py.typed')))"],
        check=True, env=env, cwd=tmp_path, capture_output=True, text=True,
    )
    where, country, licensed = probe.stdout.split()
    assert where.startswith(str(venv)) and country == "US" and licensed == "True"
