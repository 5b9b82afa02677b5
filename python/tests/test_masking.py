"""A key a service echoes never comes back to Python, in whatever form it was echoed."""

from __future__ import annotations

import urllib.parse

import orbisto

KEY = "s3cr&t key/2024"


def test_records_and_errors_never_carry_the_key(service_env):
    service = service_env(key=KEY)
    quoted = urllib.parse.quote(KEY, safe="")
    lowered = "".join(f"%{b:02x}" for b in KEY.encode())
    escaped = "".join(f"\\u{ord(c):04X}" for c in KEY)
    service.answer.body = (
        '{"country_code": "BR", "city": "c ' + escaped + '", "region_name": "' + lowered
        + '", "zip": "access_key=' + quoted + '"}'
    ).encode()
    record = orbisto.lookup("8.8.8.8", "ipstack")
    [result] = orbisto.lookup_many(["8.8.8.8"], chain=["ipstack"])
    for fields in (record, result.record):
        text = repr(fields)
        assert KEY not in text and quoted not in text and lowered not in text
        assert "***" in text
    service.answer.status = 401
    service.answer.body = ('{"error": "bad key ' + quoted + '"}').encode()
    [failed] = orbisto.lookup_many(["8.8.8.8"], chain=["ipstack"], retries=0)
    assert not failed.ok
    assert KEY not in str(failed.error) and quoted not in str(failed.error)
