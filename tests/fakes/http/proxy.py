"""A small HTTP CONNECT proxy on loopback, as the tools meet one in a corporate network.

  ConnectProxy()            opens each tunnel and relays bytes both ways
  ConnectProxy(refuse=403)  answers every CONNECT with that status (403: a firewall's rule;
                            407: it wants credentials)
  ConnectProxy(hang=True)   takes the connection and never answers the CONNECT

`tunnels` lists the "host:port" of every CONNECT it was asked for, in order.
"""
import select
import socket
import threading


class ConnectProxy:
    def __init__(self, refuse=None, hang=False):
        self.refuse = refuse
        self.hang = hang
        self.tunnels = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self._listener.getsockname()[1]}"
        self.url = f"http://{self.address}"
        self._open = []
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._listener.close()
        for conn in self._open:
            conn.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        method, target = head.split(b"\r\n", 1)[0].decode().split(" ")[:2]
        self.tunnels.append(target)
        if self.hang:
            return  # the connection stays open, unanswered, until close()
        if method != "CONNECT" or self.refuse:
            status = self.refuse or 405
            conn.sendall(f"HTTP/1.1 {status} Refused\r\nContent-Length: 0\r\n\r\n".encode())
            conn.close()
            return
        host, port = target.rsplit(":", 1)
        try:
            upstream = socket.create_connection((host, int(port)), timeout=5)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        upstream.settimeout(None)
        self._open.append(upstream)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        _relay(conn, upstream)


def _relay(a, b):
    """Copies bytes both ways until either side closes."""
    try:
        while True:
            ready, _, _ = select.select([a, b], [], [])
            for side in ready:
                data = side.recv(65536)
                if not data:
                    return
                (b if side is a else a).sendall(data)
    except OSError:
        return
    finally:
        a.close()
        b.close()
