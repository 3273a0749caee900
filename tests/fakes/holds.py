"""Holds: a test stops chosen requests of an emulator in flight, acts while they are in flight
(signals a tool, starts a second run), then lets them go on.

A hold catches requests nth .. nth+times-1 of what it matches, counted from when it was set.
A caught request waits after it has been read and checked, before the service acts on it, until
the test releases the hold. Waiting never holds the service's lock, so other requests and the
control endpoint go on meanwhile. Once released, a caught request takes effect as any other:
the service got it, so it is carried out even if its client has gone away (the answer then
goes nowhere). A hold released before its calls arrive lets them through.

Each wait is bounded by BOUND seconds, so a test that never releases cannot hang the suite;
resetting the emulator releases every hold.
"""
from __future__ import annotations

import threading
from typing import Callable

BOUND = 60.0


class Hold:
    def __init__(self, hold_id: int, target: dict, nth: int, times: int):
        if nth < 1 or times < 1:
            raise ValueError("a hold needs nth >= 1 and times >= 1")
        self.id, self.target, self.nth, self.times = hold_id, target, nth, times
        self.seen = 0       # matching requests counted so far
        self.held = 0       # requests waiting on this hold now
        self.caught = 0     # requests that have waited on it, all told
        self.timed_out = 0  # of those, the ones that went on after BOUND without a release
        self.released = False
        self._changed = threading.Condition()

    def count(self) -> bool:
        """Counts one matching request; true when the hold catches it."""
        with self._changed:
            self.seen += 1
            return self.nth <= self.seen < self.nth + self.times

    def wait(self) -> None:
        """Called by the caught request's thread: waits for the release (or BOUND)."""
        with self._changed:
            self.held += 1
            self.caught += 1
            self._changed.notify_all()
            if not self._changed.wait_for(lambda: self.released, BOUND):
                self.timed_out += 1
            self.held -= 1

    def wait_held(self, count: int, timeout: float) -> bool:
        """Waits until `count` requests are waiting on this hold; false on timeout."""
        with self._changed:
            return self._changed.wait_for(lambda: self.held >= count, timeout)

    def release(self) -> None:
        with self._changed:
            self.released = True
            self._changed.notify_all()

    def dump(self) -> dict:
        with self._changed:
            return {"id": self.id, **self.target, "nth": self.nth, "times": self.times,
                    "seen": self.seen, "held": self.held, "caught": self.caught,
                    "timed_out": self.timed_out, "released": self.released}


class Holds:
    """The holds of one emulator, by id."""

    def __init__(self):
        self._lock = threading.Lock()
        self._holds: dict[int, Hold] = {}
        self._next = 1

    def add(self, target: dict, nth: int = 1, times: int = 1) -> Hold:
        with self._lock:
            hold = Hold(self._next, target, int(nth), int(times))
            self._next += 1
            self._holds[hold.id] = hold
            return hold

    def take(self, matches: Callable[[dict], bool]) -> Hold | None:
        """Counts a request against every hold whose target it `matches`; returns the hold
        that catches it, if any."""
        due = None
        with self._lock:
            for hold in self._holds.values():
                if matches(hold.target) and hold.count() and due is None:
                    due = hold
        return due

    def get(self, hold_id) -> Hold:
        with self._lock:
            hold = self._holds.get(hold_id)
        if hold is None:
            raise ValueError(f"no hold {hold_id!r}")
        return hold

    def wait_held(self, hold_id, count: int, timeout: float) -> dict:
        """Waits until `count` requests are held on the hold; returns its dump, or raises
        TimeoutError."""
        hold = self.get(hold_id)
        if not hold.wait_held(int(count), float(timeout)):
            state = hold.dump()
            raise TimeoutError(f"hold {hold_id} ({hold.target}): {state['held']} of {count} "
                             f"requests held after {timeout} s; {state['seen']} matching "
                             "requests seen since it was set")
        return hold.dump()

    def release_all(self) -> None:
        """Releases and forgets every hold."""
        with self._lock:
            holds, self._holds = list(self._holds.values()), {}
        for hold in holds:
            hold.release()

    def dump(self) -> list[dict]:
        with self._lock:
            holds = list(self._holds.values())
        return [h.dump() for h in holds]
