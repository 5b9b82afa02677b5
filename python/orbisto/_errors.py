"""Failed lookups: one base class, a subclass per failure kind, and for the address itself
why it has no record."""

from __future__ import annotations

import builtins
from typing import Any

__all__ = [
    "Error",
    "HTTPError",
    "LookupTimeoutError",
    "APIError",
    "InvalidAddressError",
    "AddressNotFoundError",
    "SpecialPurposeAddressError",
    "InvalidJSONError",
    "NoContentError",
    "ParamsNotFoundError",
]


class Error(Exception):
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

    def _attributes(self) -> dict[str, Any]:
        return {
            "service": self.service,
            "status_code": self.status_code,
            "status_text": self.status_text,
            "method": self.method,
            "cause": self.cause,
            "url": self.url,
            "kind": self.kind,
        }

    def __reduce__(self) -> tuple[Any, ...]:
        # Errors cross process boundaries (Dask) whole.
        return (_rebuild, (type(self), self.message, self._attributes()))

    def __repr__(self) -> str:
        parts = [repr(self.message), f"service={self.service!r}"]
        if self.status_code is not None:
            parts.append(f"status_code={self.status_code!r}")
        if self.cause is not None:
            parts.append(f"cause={self.cause!r}")
        return f"{type(self).__name__}({', '.join(parts)})"


def _rebuild(cls: type[Error], message: str, attributes: dict[str, Any]) -> Error:
    return cls(message, **attributes)


class HTTPError(Error):
    """The exchange did not complete: no connection, a reset, a time-out, a refused certificate."""

    kind = "http"


class LookupTimeoutError(HTTPError, builtins.TimeoutError):
    """No connection, no answer, or no whole answer in time."""


class APIError(Error):
    """The service answered with a status other than 200, or with an error report of its own
    (a bad key, a spent quota); or the address was refused before anything was sent."""

    kind = "api"


class InvalidAddressError(APIError, ValueError):
    """The text is not exactly one IPv4 or IPv6 address (nothing was sent)."""


class AddressNotFoundError(APIError):
    """The address is valid but has no record: the database does not hold it."""


class SpecialPurposeAddressError(AddressNotFoundError):
    """The address lies in a special-purpose range that no database locates (a private-use,
    loopback or documentation address, ...); nothing was sent.

    Attributes:
        network: the range, "10.0.0.0/8".
        purpose: what the range is for, "private-use address".
    """

    def __init__(self, message: str, *, network: str = "", purpose: str = "", **attributes: Any) -> None:
        super().__init__(message, **attributes)
        self.network = network
        self.purpose = purpose

    def _attributes(self) -> dict[str, Any]:
        return {**super()._attributes(), "network": self.network, "purpose": self.purpose}


class InvalidJSONError(Error):
    """The answer was not the JSON the service sends."""

    kind = "json_invalid"


class NoContentError(Error):
    """The answer was empty."""

    kind = "no_content"


class ParamsNotFoundError(Error):
    """Kept for the library's failure kind of that name; no lookup raises it today."""

    kind = "params_not_found"


# The names of earlier releases; not in __all__, as the first shadows a built-in.
LookupError = Error  # noqa: A001

_BY_KIND: dict[str, type[Error]] = {
    cls.kind: cls for cls in (HTTPError, APIError, InvalidJSONError, NoContentError, ParamsNotFoundError)
}
_BY_CATEGORY: dict[str, type[Error]] = {
    "invalid": InvalidAddressError,
    "not_found": AddressNotFoundError,
    "special": SpecialPurposeAddressError,
}
_TIMEOUT_CAUSES = frozenset({"connect-timeout", "receive-stall", "deadline"})


def _from_library(
    message: str,
    *,
    kind: str,
    service: str,
    status_code: int,
    status_text: str,
    method: str,
    cause: str | None,
    url: str,
    category: str | None = None,
    network: str | None = None,
    purpose: str | None = None,
) -> Error:
    # A pip user may have no orbisto command; the package installs the data itself.
    message = message.replace('"orbisto db install"', '"python3 -m orbisto db install"')
    cls = _BY_KIND.get(kind, Error)
    if cls is HTTPError and cause in _TIMEOUT_CAUSES:
        cls = LookupTimeoutError
    if cls is APIError and category is not None:
        cls = _BY_CATEGORY.get(category, APIError)
    attributes: dict[str, Any] = {
        "kind": kind,
        "service": service,
        "status_code": status_code or None,
        "status_text": status_text,
        "method": method,
        "cause": cause,
        "url": url,
    }
    if cls is SpecialPurposeAddressError:
        attributes.update(network=network or "", purpose=purpose or "")
    return cls(message, **attributes)
