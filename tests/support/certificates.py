"""Test certificates for MODBUS/TCP Security, made with the openssl command: a CA, and keys
with certificates signed by it, into a folder. Shared by the end-to-end tests, the memcheck
run and the benchmarks."""
import shutil
import subprocess

OPENSSL = shutil.which("openssl")
MISSING = "the openssl command is missing (sudo apt-get install -y openssl)"
ROLE_OID = "1.3.6.1.4.1.50316.802.1"
SERVER_EXTENSIONS = "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
CLIENT_EXTENSIONS = "extendedKeyUsage=clientAuth\n"
KEY_OPTIONS = {"ec": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
               "rsa": ["-newkey", "rsa:2048"]}


def openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(folder, name, subject, days="30"):
    """NAME.key and the self-signed NAME.pem (ECDSA P-256) in folder."""
    openssl("req", "-x509", *KEY_OPTIONS["ec"], "-nodes", "-keyout", f"{name}.key", "-out",
            f"{name}.pem", "-days", days, "-subj", subject, cwd=folder)


def make_cert(folder, name, subject, ca, *, key="ec", days="30", extensions=""):
    """NAME.key (key "ec" or "rsa") and NAME.pem signed by the CA named ca in folder, with
    extensions in openssl's config syntax (one per line); days "-1" makes it expired."""
    openssl("req", *KEY_OPTIONS[key], "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", subject, cwd=folder)
    (folder / f"{name}.ext").write_text("[ext]\nbasicConstraints=CA:FALSE\n" + extensions)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", days, "-extfile", f"{name}.ext",
            "-extensions", "ext", cwd=folder)


def role_extension(role):
    """The extension line that gives a client certificate its role."""
    return f"{ROLE_OID}=ASN1:UTF8String:{role}\n"


def server_args(folder, port, server="server", ca="ca"):
    """kelvro's options for -m tls on port with the certificates of folder."""
    return ["-m", "tls", "-p", str(port), "--tls-cert", str(folder / f"{server}.pem"),
            "--tls-key", str(folder / f"{server}.key"), "--tls-ca", str(folder / f"{ca}.pem")]
