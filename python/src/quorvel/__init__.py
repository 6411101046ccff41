"""Quorvel usage SDK for Python: report usage (language-model token counts, meter quantities) to the
vendor's server and read usage totals back, through the SDK library ``libquorvel`` and ``ctypes``.

    import quorvel
    with quorvel.Client(license_key="...", server_endpoint="https://usage.example.org/api") as client:
        result = client.report_usage([quorvel.UsageEvent("chat-0001", model="m-large", input_tokens=1200)])
"""

from typing import Optional

from ._client import Client
from ._errors import QuorvelError
from ._library import LIBRARY_ENV, Library, StrPath, load
from ._records import UsageEvent, UsageEventResult, UsageReportResult, UsageSummary, UsageTotals

__version__ = "1.19.1"

__all__ = [
    "Client",
    "LIBRARY_ENV",
    "Library",
    "QuorvelError",
    "UsageEvent",
    "UsageEventResult",
    "UsageReportResult",
    "UsageSummary",
    "UsageTotals",
    "load",
    "version",
]


def version(library: Optional[StrPath] = None) -> str:
    """The SDK library's version, "major.minor.build" (the package's own is ``quorvel.__version__``)."""
    return load(library).version()
