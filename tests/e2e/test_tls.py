"""MODBUS/TCP Security (-m tls) end to end: MBAP frames inside TLS 1.2 and 1.3 with client
certificates, refusals during the handshake, roles from the certificate judged by --roles,
handshakes that stall, the idle time-out, and start-up errors.

The certificates are made with the openssl command in a temporary folder (certificates.py).
Masters are Python's ssl module sending MBAP frames, and openssl s_client for the refused
handshakes."""
import os
import socket
import ssl
import struct
import subprocess
import time

import pytest

from simulator import LOCALHOST, Simulator, connect, free_port, log, mbap, recv_exact
# tests/support, which simulator puts on the path.
from certificates import (CLIENT_EXTENSIONS, MISSING, OPENSSL, SERVER_EXTENSIONS,  # noqa: E402
                          make_ca, make_cert, role_extension)
from certificates import server_args as tls_server_args  # noqa: E402

pytestmark = pytest.mark.skipif(OPENSSL is None, reason=MISSING)
VERSIONS = [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3]
ROLES = """\
# role     access  units  functions  references
operator   read    *      1-4        *
operator   write   1      6,16       101-200
*          read    *      43         *
"""


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    make_ca(folder, "ca", "/CN=Test CA")
    make_ca(folder, "other-ca", "/CN=Other CA")
    make_cert(folder, "server", "/CN=localhost", "ca", extensions=SERVER_EXTENSIONS)
    make_cert(folder, "server-rsa", "/CN=localhost", "ca", key="rsa",
              extensions=SERVER_EXTENSIONS)
    make_cert(folder, "operator", "/CN=master1/O=Lab", "ca",
              extensions=CLIENT_EXTENSIONS + role_extension("operator"))
    make_cert(folder, "norole", "/CN=master2", "ca", extensions=CLIENT_EXTENSIONS)
    make_cert(folder, "expired", "/CN=master3", "ca", days="-1", extensions=CLIENT_EXTENSIONS)
    make_cert(folder, "stranger", "/CN=master4", "other-ca", extensions=CLIENT_EXTENSIONS)
    (folder / "roles.txt").write_text(ROLES)
    return folder


def server_args(certs, port, *extra, server="server"):
    return [*tls_server_args(certs, port, server), *extra]


def master_context(certs, client="operator", version=None, ciphers=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(str(certs / "ca.pem"))
    context.load_cert_chain(str(certs / f"{client}.pem"), str(certs / f"{client}.key"))
    if version is not None:
        context.minimum_version = context.maximum_version = version
    if ciphers is not None:
        context.set_ciphers(ciphers)
    return context


def tls_master(certs, port, client="operator", version=None, ciphers=None):
    return master_context(certs, client, version, ciphers).wrap_socket(
        connect(port), server_hostname=LOCALHOST)


def ask(sock, tid, unit, pdu):
    sock.sendall(mbap(tid, unit, pdu))
    header = recv_exact(sock, 6)
    assert len(header) == 6, f"no reply to {pdu.hex()}"
    return header + recv_exact(sock, struct.unpack(">H", header[4:6])[0])


def write_register(address, value):
    return struct.pack(">BHH", 6, address, value)


def read_registers(address, count):
    return struct.pack(">BHH", 3, address, count)


@pytest.mark.parametrize("version", VERSIONS, ids=["tls1.2", "tls1.3"])
def test_a_write_and_a_read_are_served_and_traced_with_subject_and_role(start_simulator, certs,
                                                                        version):
    port = free_port()
    sim = start_simulator(*server_args(certs, port, "--trace"))
    assert "Protocol configuration: MODBUS/TCP Security\n" in sim.stdout
    with tls_master(certs, port, version=version) as master:
        assert ask(master, 1, 1, write_register(10, 1234)) == mbap(1, 1, write_register(10, 1234))
        assert ask(master, 2, 1, read_registers(10, 1)) == mbap(2, 1, b"\x03\x02\x04\xd2")
    sim.wait_for(log(1, "readHoldingRegisters from 11, 1 references"))
    out = sim.wait_for("CLOSE reason peer_closed")
    assert 'SECURED subject "O=Lab,CN=master1" role "operator"' in out


def test_an_rsa_server_offers_the_required_tls12_suite(start_simulator, certs):
    # TLS_RSA_WITH_AES_128_CBC_SHA256 must be among the TLS 1.2 suites of an RSA server.
    port = free_port()
    start_simulator(*server_args(certs, port, server="server-rsa"))
    with tls_master(certs, port, version=ssl.TLSVersion.TLSv1_2,
                    ciphers="AES128-SHA256") as master:
        assert master.cipher()[0] == "AES128-SHA256"
        assert ask(master, 7, 3, read_registers(0, 2)) == mbap(7, 3, b"\x03\x04" + bytes(4))


def test_tls_max_and_ciphers_force_one_tls12_suite(start_simulator, certs):
    port = free_port()
    start_simulator(*server_args(certs, port, "--tls-ciphers", "ECDHE-ECDSA-AES256-GCM-SHA384",
                                 "--tls-max", "1.2"))
    with tls_master(certs, port) as master:
        assert master.version() == "TLSv1.2"
        assert master.cipher()[0] == "ECDHE-ECDSA-AES256-GCM-SHA384"


@pytest.mark.parametrize("version", VERSIONS, ids=["tls1.2", "tls1.3"])
def test_records_that_arrive_together_are_all_served(start_simulator, certs, version):
    # Two requests in two records leave in one segment. The server's TLS layer reads both
    # from the socket at once; the second must be served from its buffer, with nothing more
    # coming on the socket to wake the server up.
    port = free_port()
    start_simulator(*server_args(certs, port))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = master_context(certs, version=version).wrap_bio(incoming, outgoing,
                                                           server_hostname=LOCALHOST)
    with connect(port) as sock:
        def pump(step):
            while True:
                try:
                    return step()
                except ssl.SSLWantReadError:
                    sock.sendall(outgoing.read())
                    data = sock.recv(65536)
                    assert data, "the server closed the connection"
                    incoming.write(data)
        pump(tls.do_handshake)
        sock.sendall(outgoing.read())
        tls.write(mbap(1, 1, read_registers(0, 1)))
        tls.write(mbap(2, 1, read_registers(1, 1)))
        sock.sendall(outgoing.read())
        replies = b""
        while len(replies) < 22:
            replies += pump(lambda: tls.read(4096))
    assert replies == mbap(1, 1, b"\x03\x02\x00\x00") + mbap(2, 1, b"\x03\x02\x00\x00")


def s_client(certs, port, version, client):
    """openssl s_client as a master: the handshake and one read; returns its output."""
    args = [OPENSSL, "s_client", "-connect", f"{LOCALHOST}:{port}", f"-{version}",
            "-CAfile", str(certs / "ca.pem")]
    if client is not None:
        args += ["-cert", str(certs / f"{client}.pem"), "-key", str(certs / f"{client}.key")]
    # stdin held open a moment: with TLS 1.3 the refusal arrives at the client's first read.
    proc = subprocess.run(["sh", "-c", 'sleep 1 | "$@"', "sh", *args], capture_output=True,
                          timeout=20)
    return proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")


@pytest.mark.parametrize("version", ["tls1_2", "tls1_3"])
@pytest.mark.parametrize("client,reason", [
    (None, "peer did not return a certificate"),
    ("stranger", "certificate verify failed: unable to get local issuer certificate"),
    ("expired", "certificate verify failed: certificate has expired"),
])
def test_refused_handshakes_get_a_fatal_alert_and_one_line(start_simulator, certs, version,
                                                           client, reason):
    port = free_port()
    sim = start_simulator(*server_args(certs, port, "--trace"))
    output = s_client(certs, port, version, client)
    assert "alert" in output
    sim.wait_for(f"\nTLS handshake with {LOCALHOST} failed: {reason}\n")
    sim.wait_for(f'CLOSE reason handshake_failed tls_error "{reason}"')
    # Nothing was served to it, and the next master is.
    with tls_master(certs, port) as master:
        assert ask(master, 1, 1, read_registers(0, 1)) == mbap(1, 1, b"\x03\x02\x00\x00")


@pytest.mark.parametrize("client,request_pdu,allowed", [
    ("operator", read_registers(10, 5), True),
    ("operator", write_register(150, 7), True),
    ("operator", write_register(10, 7), False),       # outside its write references
    ("operator", struct.pack(">BHH", 5, 150, 0xFF00), False),  # function 5 is not in its list
    ("norole", read_registers(10, 1), False),         # only the * rules apply to it
    ("norole", b"\x2b\x0e\x01\x00", True),            # * read 43
])
def test_roles_allow_or_refuse_with_exception_01(start_simulator, certs, client, request_pdu,
                                                 allowed):
    port = free_port()
    sim = start_simulator(*server_args(certs, port, "--roles", str(certs / "roles.txt"),
                                       "--trace-format=json"))
    role = "operator" if client == "operator" else "(none)"
    with tls_master(certs, port, client=client) as master:
        reply = ask(master, 9, 1, request_pdu)
        if allowed:
            assert reply[7] == request_pdu[0]
            assert '"event":"REFUSED"' not in sim.wait_for('"event":"TX"')
        else:
            sim.wait_for('"event":"REFUSED","reason":"role_not_allowed","role":"%s"' % role)
            assert reply == mbap(9, 1, bytes([request_pdu[0] | 0x80, 0x01]))
            # Not carried out: the image is unchanged and no access was logged.
            with tls_master(certs, port, client="operator") as reader:
                assert ask(reader, 10, 1, read_registers(10, 1)) == mbap(10, 1, b"\x03\x02\x00\x00")
            assert "writeHoldingRegisters" not in sim.stdout
            assert "writeCoil" not in sim.stdout


def test_a_stalled_handshake_holds_up_nobody_and_both_timers_close(start_simulator, certs):
    port = free_port()
    sim = start_simulator(*server_args(certs, port, "-c", "10", "--trace"))
    stalled = connect(port, timeout=15)
    stalled.sendall(b"\x16\x03\x01\x00\x10")  # the start of a ClientHello, then nothing
    sim.wait_for("slot 0 OPEN")
    started = time.monotonic()
    with tls_master(certs, port) as master:
        # Served at once, while slot 0 is stuck in its handshake.
        assert ask(master, 1, 1, read_registers(0, 1)) == mbap(1, 1, b"\x03\x02\x00\x00")
        assert time.monotonic() - started < 2
        secured = time.monotonic()
        master.settimeout(15)
        assert master.recv(1) == b""  # closed for idleness, counted from its handshake
        idle = time.monotonic() - secured
    assert stalled.recv(1) == b""
    stalled.close()
    out = sim.wait_for("reason idle_timeout")
    assert f"\nTLS handshake with {LOCALHOST} failed: no handshake within 10 s\n" in out
    assert "slot 0 CLOSE reason handshake_timeout" in out
    assert 9 <= idle <= 12


@pytest.mark.parametrize("args,message", [
    (["--tls-cert", "missing.pem"], "Cannot read TLS certificate missing.pem: No such file or directory!\n"),
    (["--tls-key", "operator.key"], "TLS key operator.key does not match certificate server.pem!\n"),
    (["--tls-ca", "roles.txt"], "Cannot load TLS CA certificates roles.txt: "),
    (["--tls-ciphers", "NOSUCHSUITE"], "Invalid TLS cipher list NOSUCHSUITE: "),
    (["--roles", "server.key"], "Invalid roles file server.key, line 1: expected ROLE ACCESS"),
])
def test_start_up_errors_name_the_file_and_exit_1(kelvro_bin, certs, args, message):
    base = {"--tls-cert": "server.pem", "--tls-key": "server.key", "--tls-ca": "ca.pem"}
    base.update(dict(zip(args[::2], args[1::2])))
    argv = ["-m", "tls", "-p", str(free_port())] + [w for kv in base.items() for w in kv]
    proc = subprocess.run([os.path.abspath(kelvro_bin), *argv], cwd=certs, capture_output=True, text=True,
                          timeout=10)
    assert proc.returncode == 1
    assert proc.stderr.startswith(message) and proc.stderr.count("\n") == 1
    assert "Server started" not in proc.stdout


@pytest.mark.parametrize("args,message", [
    (["-m", "tls"], "Option -m tls needs --tls-cert, --tls-key and --tls-ca"),
    (["--tls-ca", "ca.pem"], "The TLS options and --roles need -m tls"),
    (["-m", "tls", "--tls-max", "1.1"], "Invalid TLS version (1.2 or 1.3)"),
])
def test_usage_errors(kelvro_bin, args, message):
    proc = subprocess.run([kelvro_bin, *args], capture_output=True, text=True, timeout=10)
    assert proc.returncode == 1
    assert proc.stderr == f"kelvro: {message}! Try -h for help.\n"


def test_port_802_is_the_default(kelvro_bin, certs):
    args = server_args(certs, 0)
    del args[2:4]  # no -p
    with Simulator(kelvro_bin, [*args, "--bind", LOCALHOST]) as sim:
        sim.wait_for("IP configuration: ")
        assert "IP configuration: port = 802, connection t/o = 60.00s\n" in sim.wait_for("\n\n")
