"""The checks every request passes and what every answer carries: the Host
allow-list (DNS rebinding), the Origin check, the headers that keep the
page out of other sites' frames and the browser from guessing types, the
typed error body of every refusal, and the line each request logs."""

import asyncio
import ipaddress
import socket
import sys
import time

from aiohttp import web

from talvorin._say import _put
from talvorin._serve import _faults
from talvorin._text import printable

HEADERS = {"X-Content-Type-Options": "nosniff", "Content-Security-Policy": "frame-ancestors 'self'"}
WILDCARDS = ("0.0.0.0", "::", "")


def error_json(fault_or_type, message=None, cause=None, headers=None):
    """The JSON answer of a Fault, or of (type, message, cause)."""
    if isinstance(fault_or_type, _faults.Fault):
        fault = fault_or_type
    else:
        fault = _faults.Fault(fault_or_type, message, cause)
    return web.json_response(fault.body(), status=fault.status, headers=headers)


def log_line(text):
    _put(sys.stderr, printable(text) + "\n")


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _shown(address):
    return f"[{address}]" if ":" in address else address


def inet6_addresses(lines):
    """The IPv6 addresses of /proc/net/if_inet6's lines (32 hex digits
    first), as text: ::1 stays ::1, never the IPv4 0.0.0.1 its number is."""
    return {str(ipaddress.IPv6Address(int(line.split()[0], 16))) for line in lines if line.strip()}


def machine_addresses():
    """This machine's own addresses, as text: its interfaces' (Linux), and
    what its names resolve to."""
    found = set()
    try:
        with open("/proc/net/if_inet6") as f:
            found |= inet6_addresses(f)
    except (OSError, ValueError, IndexError):
        pass
    import fcntl
    import struct

    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _, name in socket.if_nameindex():
                try:
                    got = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", name.encode()[:15]))  # SIOCGIFADDR
                    found.add(socket.inet_ntoa(got[20:24]))
                except OSError:
                    pass
    except OSError:
        pass
    for name in {socket.gethostname(), socket.getfqdn(), "localhost"}:
        try:
            for *_, address in socket.getaddrinfo(name, None):
                found.add(address[0].split("%")[0])
        except OSError:
            pass
    return sorted(a for a in found if not ipaddress.ip_address(a).is_link_local)


class Hosts:
    """The Host headers this server answers to: the address it listens
    on and its loopback names; on a wildcard bind, every address and name of
    this machine; plus the names the operator allowed (--allow-host)."""

    def __init__(self, host, port, allowed=()):
        names = {n.lower() for n in allowed}
        if host in WILDCARDS:
            self.addresses = machine_addresses()
            names |= {_shown(a) for a in self.addresses}
            names |= {socket.gethostname().lower(), socket.getfqdn().lower(), "localhost"}
        else:
            self.addresses = [host]
            names.add(_shown(host).lower())
            if loopback(host):
                names.add("localhost")
        self.names = {f"{n}:{port}" for n in names}
        if port == 80:
            self.names |= names

    def host_ok(self, request):
        return (request.headers.get("Host") or "").lower() in self.names

    def origin_ok(self, request):
        origin = request.headers.get("Origin")
        if origin is None:
            return True
        host = (request.headers.get("Host") or "").lower()
        return origin.lower() == f"http://{host}" and host in self.names


def middlewares(server):
    """The middlewares, outermost first."""

    @web.middleware
    async def logged(request, handler):
        started = time.monotonic()
        status = 500
        try:
            response = await handler(request)
            status = response.status
            return response
        except web.HTTPException as e:
            status = e.status
            raise
        except asyncio.CancelledError:
            status = 499  # the client went away
            raise
        finally:
            log_line(f"{request.method} {request.rel_url.raw_path} {status} {time.monotonic() - started:.3f}s")

    @web.middleware
    async def guarded(request, handler):
        hosts = server.hosts
        if hosts is None or not hosts.host_ok(request):
            return error_json("forbidden", "this server answers only requests addressed to it (the Host header)")
        if (request.method == "POST" or request.path == "/live") and not hosts.origin_ok(request):
            return error_json("forbidden", "requests from another site's page are refused (the Origin header)")
        try:
            return await handler(request)
        except _faults.Fault as e:
            response = error_json(e, headers=server.refusal_headers(e))
            if e.close:
                response.force_close()
            return response
        except web.HTTPException as e:
            if e.status >= 400 and e.content_type != "application/json":
                return error_json(_faults.status_type(e.status), e.reason, headers=server.refusal_headers(e))
            raise

    return [logged, guarded]


async def on_prepare(request, response):
    """Every answer, WebSocket upgrades and their refusals too."""
    for name, value in HEADERS.items():
        response.headers.setdefault(name, value)
