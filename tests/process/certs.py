"""A test CA and certificates signed by it, made with `openssl req` when a test needs them."""
import os
import subprocess
import tempfile

_LEAF_CONFIG = """[req]
distinguished_name = dn
x509_extensions = leaf
prompt = no
[dn]
CN = {cn}
[leaf]
basicConstraints = CA:FALSE
subjectAltName = {sans}
extendedKeyUsage = serverAuth, clientAuth
"""


def _req(*args):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", *args], check=True, capture_output=True, timeout=60)


class ScratchCA:
    """A CA in a temporary directory; cert(name) makes a certificate (for localhost / 127.0.0.1 by default)."""

    def __init__(self, name="rampart-test-ca"):
        self.dir = tempfile.mkdtemp(prefix="rampart-ca-")
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self.ca_key = os.path.join(self.dir, "ca.key")
        _req("-keyout", self.ca_key, "-out", self.ca_file, "-subj", "/CN=" + name)

    def cert(self, name, sans="DNS:localhost, IP:127.0.0.1"):
        """(certificate file, key file) signed by this CA, for the names in `sans`."""
        config = os.path.join(self.dir, name + ".cnf")
        with open(config, "w") as f:
            f.write(_LEAF_CONFIG.format(cn=name, sans=sans))
        cert, key = os.path.join(self.dir, name + ".pem"), os.path.join(self.dir, name + ".key")
        _req("-config", config, "-keyout", key, "-out", cert, "-CA", self.ca_file, "-CAkey", self.ca_key)
        return cert, key
