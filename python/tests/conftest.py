"""Shared fixtures: a fake web service on loopback that records what it was sent."""

from __future__ import annotations

import http.server
import os
import socket
import threading
import time
from dataclasses import dataclass, field

import pytest


@dataclass
class Request:
    method: str
    path: str
    query: str
    headers: dict[str, str]
    time: float = field(default_factory=time.monotonic)


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=lambda: {"Content-Type": "application/json"})
    stall: float = 0.0  # seconds to wait before answering


class FakeService:
    """A loopback HTTP server answering every request with ``answer``."""

    def __init__(self) -> None:
        self.answer = Answer()
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:  # noqa: N802 - the server's own name
                path, _, query = self.path.partition("?")
                with service._lock:
                    service.requests.append(
                        Request(self.command, path, query, {k: v for k, v in self.headers.items()})
                    )
                    answer = service.answer
                if answer.stall and service._stop.wait(answer.stall):
                    return
                self.send_response(answer.status)
                for name, value in answer.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                self.wfile.write(answer.body)

            def log_message(self, *_args) -> None:
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def fake_service():
    service = FakeService()
    yield service
    service.close()


@pytest.fixture
def service_env(monkeypatch, fake_service):
    """IPStack pointed at the fake service, with a key that must never show."""

    def point(name: str = "IPSTACK", key: str = "s3cr&t key") -> FakeService:
        monkeypatch.setenv(f"ORBISTO_{name}_URL", fake_service.url)
        monkeypatch.setenv(f"ORBISTO_{name}_KEY", key)
        return fake_service

    return point


@pytest.fixture
def closed_port_url():
    """A loopback URL nobody listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.01)


def build_python_dir() -> str:
    """The build tree's package directory, for child processes."""
    import orbisto

    return os.path.dirname(os.path.dirname(orbisto.__file__))
