"""Ports for the servers that the tests start themselves."""
import random
import socket


def free_port() -> int:
    """A free loopback port below the range the system hands out by itself, so that no socket
    of the tests running beside this one is given it before the server binds it."""
    while True:
        port = random.randrange(20000, 32768)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            try:
                sock.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
