"""Network reach end to end (--bind, --allow): IPv6 masters on every IP transport, a
dual-stack listener with IPv4 masters, refused masters next to served ones, one interface
only, and the refused values. Loopback only: 127.0.0.0/8 and ::1."""
import socket

import pytest

from simulator import SHUTDOWN, Simulator, crc16, free_port, is_closed_by_peer, mbap, recv_exact

READ_PDU = bytes.fromhex("03 0000 0001")
READ_REPLY_PDU = bytes.fromhex("03 02 0000")
NO_REPLY_WAIT = 0.3


def ipv6_loopback_missing():
    """Why ::1 cannot be used here, or None when it can."""
    if not socket.has_ipv6:
        return "Python was built without IPv6"
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
    except OSError as error:
        return f"no IPv6 loopback on this machine ({error})"
    return None


needs_ipv6 = pytest.mark.skipif(ipv6_loopback_missing() is not None,
                                reason=str(ipv6_loopback_missing()))


def free_port_both():
    """A port free for TCP and UDP, on IPv4 and IPv6 alike (a dual-stack bind takes both)."""
    for _ in range(50):
        port = free_port()
        try:
            for family in (socket.AF_INET6, socket.AF_INET):
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    with socket.socket(family, kind) as s:
                        if family == socket.AF_INET6:
                            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                        s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
            return port
        except OSError:
            continue
    raise AssertionError("no port free for TCP and UDP")


class Master:
    """One master on one transport, from a chosen source address."""

    def __init__(self, transport, server, port, source):
        family = socket.AF_INET6 if ":" in server else socket.AF_INET
        kind = socket.SOCK_DGRAM if transport == "udp" else socket.SOCK_STREAM
        self.transport = transport
        self.server = (server, port)
        self.sock = socket.socket(family, kind)
        self.sock.settimeout(5)
        self.sock.bind((source, 0))
        if kind == socket.SOCK_STREAM:
            self.sock.connect(self.server)
        self.source_port = self.sock.getsockname()[1]
        self.tid = 0

    def send_read(self):
        self.tid += 1
        if self.transport == "enc":
            frame = bytes([1]) + READ_PDU
            self.sock.sendall(frame + crc16(frame).to_bytes(2, "little"))
        elif self.transport == "udp":
            self.sock.sendto(mbap(self.tid, 1, READ_PDU), self.server)
        else:
            self.sock.sendall(mbap(self.tid, 1, READ_PDU))

    def read(self):
        """Sends one read request and returns its reply."""
        self.send_read()
        if self.transport == "enc":
            return recv_exact(self.sock, 7)
        if self.transport == "udp":
            return self.sock.recvfrom(300)[0]
        return recv_exact(self.sock, 11)

    def expected_reply(self):
        if self.transport == "enc":
            frame = bytes([1]) + READ_REPLY_PDU
            return frame + crc16(frame).to_bytes(2, "little")
        return mbap(self.tid, 1, READ_REPLY_PDU)

    def close(self):
        self.sock.close()


@pytest.fixture
def network_sim(start_simulator):
    def start(transport, *args):
        port = free_port_both()
        sim = start_simulator("-m", transport, "-p", str(port), "-o", "1", "--trace", *args)
        sim.port = port
        return sim
    return start


def accepting(address):
    return f"\nvalidateMasterIpAddr: accepting connection from {address}\n"


def rejecting(address):
    return f"\nvalidateMasterIpAddr: rejecting connection from {address}\n"


@needs_ipv6
@pytest.mark.parametrize("transport", ["tcp", "udp", "enc"])
def test_ipv6_master_is_served_and_shown_in_ipv6_text(network_sim, transport):
    sim = network_sim(transport, "--bind", "::1", "--allow", "::1")
    master = Master(transport, "::1", sim.port, "::1")
    try:
        for _ in range(2):
            assert master.read() == master.expected_reply()
        sim.wait_for(accepting("::1"))
        # The trace names the peer in the form that keeps address and port apart.
        sim.wait_for(f" [::1]:{master.source_port} ")
        out = sim.wait_for("\rSlave   1: readHoldingRegisters from 1, 1 references\n")
        assert "Bind address: ::1\nMasters allowed: ::1\n" in out
    finally:
        master.close()


@needs_ipv6
@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_dual_stack_shows_ipv4_masters_plainly_and_matches_ipv4_entries(network_sim, transport):
    """--bind :: takes both families; the IPv4 master is 127.0.0.1 everywhere and falls under
    the IPv4 entry, while ::1, not listed, is refused."""
    sim = network_sim(transport, "--bind", "::", "--allow", "127.0.0.0/8")
    v4 = Master(transport, "127.0.0.1", sim.port, "127.0.0.1")
    v6 = Master(transport, "::1", sim.port, "::1")
    try:
        assert v4.read() == v4.expected_reply()
        sim.wait_for(accepting("127.0.0.1"))
        sim.wait_for(f" 127.0.0.1:{v4.source_port} ")
        if transport == "udp":
            v6.send_read()
            sim.wait_for(rejecting("::1"))
            v6.sock.settimeout(NO_REPLY_WAIT)
            with pytest.raises(socket.timeout):
                v6.sock.recvfrom(300)
        else:
            assert is_closed_by_peer(v6.sock)
            sim.wait_for(rejecting("::1"))
        assert v4.read() == v4.expected_reply()
        assert "::ffff:" not in sim.stdout
    finally:
        v4.close()
        v6.close()


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_refused_master_gets_nothing_while_an_allowed_one_is_served(network_sim, transport):
    sim = network_sim(transport, "--allow", "127.0.0.2,10.0.0.0/8")
    allowed = Master(transport, "127.0.0.1", sim.port, "127.0.0.2")
    refused = Master(transport, "127.0.0.1", sim.port, "127.0.0.3")
    try:
        assert allowed.read() == allowed.expected_reply()
        if transport == "tcp":
            # Closed at once: before anything was sent, so nothing could be read.
            assert is_closed_by_peer(refused.sock)
            sim.wait_for(f"127.0.0.3:{refused.source_port} slot 1 CLOSE reason master_rejected")
        else:
            for _ in range(2):
                refused.send_read()
            sim.wait_for(f"127.0.0.3:{refused.source_port} DROP reason master_rejected")
            refused.sock.settimeout(NO_REPLY_WAIT)
            with pytest.raises(socket.timeout):
                refused.sock.recvfrom(300)
        assert allowed.read() == allowed.expected_reply()
        # The allowed master's second reply, traced after its log line.
        out = sim.wait_for(" TX length 11 hex 00 02 ")
        assert rejecting("127.0.0.3") in out
        assert accepting("127.0.0.3") not in out
        # Only the allowed master's requests reached a table.
        assert out.count("readHoldingRegisters") == 2
    finally:
        allowed.close()
        refused.close()


def test_bind_to_one_address_listens_there_only(network_sim):
    sim = network_sim("tcp", "--bind", "127.0.0.2")
    master = Master("tcp", "127.0.0.2", sim.port, "127.0.0.1")
    try:
        assert master.read() == master.expected_reply()
    finally:
        master.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", sim.port), timeout=5)


USAGE = " Try -h for help.\n"


@pytest.mark.parametrize("args, message", [
    (["--allow", "10.0.0.0/33"],
     'Invalid allow entry "10.0.0.0/33" (prefix length out of range)!'),
    (["--bind", "::", "--allow", "::1,fd00::/129"],
     'Invalid allow entry "fd00::/129" (prefix length out of range)!'),
    (["--allow", "10.0.0.0/x"], 'Invalid allow entry "10.0.0.0/x" (prefix length is not a number)!'),
    (["--allow", "127.0.0.1,,::1"], 'Invalid allow entry "" (empty entry)!'),
    (["--allow", "127.0.0.1,localhost"],
     'Invalid allow entry "localhost" (not an IPv4 or IPv6 address)!'),
    (["--allow", "127.0.0.1,::1"],
     "Allow entry ::1 is IPv6, but the server listens on IPv4 only (see --bind)!"),
    (["--bind", "127.0.0.1", "--allow", "fd00::/8"],
     "Allow entry fd00::/8 is IPv6, but the server listens on IPv4 only (see --bind)!"),
    (["--bind", "::1", "--allow", "::1,127.0.0.1"],
     "Allow entry 127.0.0.1 is IPv4, but the server listens on IPv6 only (see --bind)!"),
    (["--bind", "::ffff:127.0.0.1", "--allow", "127.0.0.0/8,::1"],
     "Allow entry ::1 is IPv6, but the server listens on IPv4 only (see --bind)!"),
    (["--bind", "127.0.0.256"], "Invalid bind address 127.0.0.256!"),
    (["--bind", "::1::"], "Invalid bind address ::1::!"),
    (["--bind=", "-m", "udp"], "Invalid bind address !"),
])
def test_malformed_values_are_refused_before_anything_opens(kelvro_bin, args, message):
    with Simulator(kelvro_bin, ["-p", str(free_port()), *args]) as sim:
        assert sim.wait_exit() == 1
        assert sim.stdout == ""
        assert sim.stderr == f"kelvro: {message}{USAGE}"


def first_address(name):
    try:
        return socket.getaddrinfo(name, None, type=socket.SOCK_STREAM)[0][4][0]
    except OSError:
        return None


@pytest.mark.parametrize("args, message", [
    (["--bind", "no-such-host.invalid"], "Cannot resolve bind address no-such-host.invalid: "),
    pytest.param(
        ["--bind", "localhost", "--allow", "::1"],
        "Allow entry ::1 is IPv6, but bind address localhost is IPv4 (127.0.0.1)!\n",
        marks=pytest.mark.skipif(first_address("localhost") != "127.0.0.1",
                                 reason="localhost does not resolve to 127.0.0.1 first here")),
    pytest.param(
        ["--bind", "ip6-localhost", "--allow", "127.0.0.1"],
        "Allow entry 127.0.0.1 is IPv4, but bind address ip6-localhost is IPv6 (::1)!\n",
        marks=pytest.mark.skipif(first_address("ip6-localhost") != "::1",
                                 reason="ip6-localhost does not resolve to ::1 first here")),
])
def test_start_up_refuses_an_address_known_only_once_resolved(kelvro_bin, args, message):
    port = free_port()
    with Simulator(kelvro_bin, ["-p", str(port), *args]) as sim:
        assert sim.wait_exit() == 1
        assert sim.stderr.startswith(message) and sim.stderr.count("\n") == 1
        assert sim.stdout.endswith("\n\n" + SHUTDOWN)
        assert "Server started up" not in sim.stdout
