import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


@pytest.mark.skipif(shutil.which("mypy") is None and not os.path.exists("/usr/lib/python3/dist-packages/mypy"),
                    reason="mypy is not installed")
def test_mypy_strict_passes_on_the_package_and_a_program_using_every_call(tmp_path):
    import orbisto

    package = Path(orbisto.__file__).parent
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", str(HERE.parent / "pyproject.toml"),
         "--cache-dir", str(tmp_path / "cache"), str(package), str(HERE / "typing_sample.py")],
        capture_output=True, text=True, timeout=600, cwd=package.parent,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
