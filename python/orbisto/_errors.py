"""Failed lookups, one class per failure kind."""

from __future__ import annotations

import builtins

__all__ = [
    "LookupError",
    "HTTPError",
    "LookupTimeoutError",
    "APIError",
    "InvalidJSONError",
    "NoContentError",
    "ParamsNotFoundError",
]


class LookupError(Exception):  # noqa: A001 - the package's own name for it
    """A lookup that failed.

    Attributes:
        kind: the failure kind: "http", "api", "json_invalid", "no_content",
            "params_not_found" or "unknown".
        service: the service's ID ("#IPINFO").
        status_code: the answer's HTTP status; None when no answer arrived.
        status_text: the answer's status text ("" when none).
        method: the request's HTTP method.
        cause: why the exchange did not complete ("connect-timeout", "receive-stall",
            "connection-refused", "cancelled", ...); None when it did.
        url: the request's URL, with the access key replaced by "***".

    The message and the URL never hold the access key.
    """

    kind = "unknown"

    def __init__(
        self,
        message: str,
        *,
        service: str = "",
        status_code: int | None = None,
        status_text: str = "",
        method: str = "",
        cause: str | None = None,
        url: str = "",
        kind: str | None = None,
    ) -> None:
        super().__init__(message)
        if kind is not None:
            self.kind = kind
        self.service = service
        self.status_code = status_code
        self.status_text = status_text
        self.method = method
        self.cause = cause
        self.url = url

    @property
    def message(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __reduce__(self):
        # Errors cross process boundaries (Dask) whole.
        return (
            _rebuild,
            (
                type(self),
                self.message,
                {
                    "service": self.service,
                    "status_code": self.status_code,
                    "status_text": self.status_text,
                    "method": self.method,
                    "cause": self.cause,
                    "url": self.url,
                    "kind": self.kind,
                },
            ),
        )

    def __repr__(self) -> str:
        parts = [repr(self.message), f"service={self.service!r}"]
        if self.status_code is not None:
            parts.append(f"status_code={self.status_code!r}")
        if self.cause is not None:
            parts.append(f"cause={self.cause!r}")
        return f"{type(self).__name__}({', '.join(parts)})"


def _rebuild(cls, message, attributes):
    return cls(message, **attributes)


class HTTPError(LookupError):
    """The exchange did not complete: no connection, a reset, a time-out, a refused certificate."""

    kind = "http"


class LookupTimeoutError(HTTPError, builtins.TimeoutError):
    """No connection, no answer, or no whole answer in time."""


class APIError(LookupError):
    """The service answered with a status other than 200, or with an error report of its own
    (a bad key, a spent quota)."""

    kind = "api"


class InvalidJSONError(LookupError):
    """The answer was not the JSON the service sends."""

    kind = "json_invalid"


class NoContentError(LookupError):
    """The answer was empty."""

    kind = "no_content"


class ParamsNotFoundError(LookupError):
    """Kept for the library's failure kind of that name; no lookup raises it today."""

    kind = "params_not_found"


_BY_KIND = {
    cls.kind: cls for cls in (HTTPError, APIError, InvalidJSONError, NoContentError, ParamsNotFoundError)
}
_TIMEOUT_CAUSES = frozenset({"connect-timeout", "receive-stall", "deadline"})


def _from_library(message, *, kind, service, status_code, status_text, method, cause, url):
    cls = _BY_KIND.get(kind, LookupError)
    if cls is HTTPError and cause in _TIMEOUT_CAUSES:
        cls = LookupTimeoutError
    return cls(
        message,
        kind=kind,
        service=service,
        status_code=status_code or None,
        status_text=status_text,
        method=method,
        cause=cause,
        url=url,
    )
