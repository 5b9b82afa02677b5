"""A cache path names a file Orbisto may make, never one it may take over."""

from __future__ import annotations

import os
import warnings

import orbisto


def test_an_offline_chain_never_touches_the_cache_path(tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes\n")
    os.chmod(notes, 0o644)
    orbisto.lookup_many(["8.8.8.8"], cache=str(notes))
    assert notes.read_text() == "my notes\n"
    assert os.stat(notes).st_mode & 0o777 == 0o644
    assert sorted(os.listdir(tmp_path)) == ["notes.txt"]


def test_a_file_that_is_no_cache_is_refused_and_left_as_it_is(service_env, tmp_path):
    service = service_env()
    service.answer.body = b'{"country_code": "BR", "city": "Recife"}'
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        [result] = orbisto.lookup_many(["8.8.8.8"], chain=["ipstack"], cache=str(notes))
    assert result.record["city"] == "Recife"
    assert any("not an Orbisto cache" in str(w.message) for w in caught)
    assert notes.read_text() == "my notes\n"
    assert sorted(os.listdir(tmp_path)) == ["notes.txt"]
