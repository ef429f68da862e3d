"""Waiting with a deadline, never for a guessed time, and ending a child that a test started."""
import subprocess
import time


def poll(predicate, timeout, interval=0.05):
    """Calls predicate until it returns something truthy or the deadline passes; returns its
    last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


def end_process(proc, timeout=10):
    """Asks a child of this test to end (SIGTERM) and waits for it; kills it when it has not
    ended within `timeout` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)
