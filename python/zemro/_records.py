"""What the package tells of a token without opening it for the caller."""

from __future__ import annotations

import enum
from dataclasses import dataclass


class KeyState(str, enum.Enum):
    """What listing (or a failed open) learned of a token."""

    READY = "ready"
    """It answered: its firmware version is known, and its serial if it gave one."""
    BUSY = "busy"
    """Another program (or another open key of this one) holds it."""
    NO_ACCESS = "no_access"
    """This user may not open its device node (see Permissions in the README)."""
    NO_ANSWER = "no_answer"
    """It could not be opened for another reason, or did not answer."""


class Family(str, enum.Enum):
    """Which of the build's two device families a token belongs to."""

    PRIMARY = "primary"
    SECONDARY = "secondary"


@dataclass(frozen=True)
class KeyInfo:
    """One token as list_keys found it (or as a failed open left it).

    index is the open_key index that reaches the token, None when none does;
    location is its USB port path ("1-2.4"), empty where the system does not
    tell it; serial and version are None when they could not be read.
    """

    family: Family
    vendor_id: int
    product_id: int
    index: int | None
    location: str
    state: KeyState
    serial: int | None
    version: tuple[int, int, int] | None
