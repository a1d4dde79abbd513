"""rampart against secured peers: Kafka over TLS and SASL (through the test front of kafka_front.py,
since the mock cluster speaks neither), Nacos with authentication, and secrets read from files."""
import json
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

from certs import ScratchCA
from conftest import RAMPART, RAMPARTCTL, Daemon, wait_for
from kafka_front import KafkaFront
from stack import NacosEmulator, login_event

SASL_USER, SASL_PASSWORD = "rampart", "kafka-pw-9f2c41"
NACOS_USER, NACOS_PASSWORD = "rampart", "nacos-pw-71aa08"


@pytest.fixture(scope="module")
def cas():
    """The CA the fronts' certificates come from, a client certificate by it, and an unrelated CA."""
    ca, other = ScratchCA(), ScratchCA("unrelated-ca")
    server = ca.cert("localhost")
    client = ca.cert("rampart-client")
    yield {"ca": ca.ca_file, "other_ca": other.ca_file, "server": server, "client_cert": client[0],
           "client_key": client[1], "localhost_only": ca.cert("localhost-only", sans="DNS:localhost")}
    shutil.rmtree(ca.dir, ignore_errors=True)
    shutil.rmtree(other.dir, ignore_errors=True)


def output(d):
    return d.stdout() + d.stderr()


def produce_and_wait_recorded(stack, d, tag, n=5):
    before = stack.sls.count()
    stack.kafka.produce(stack.topic, [login_event(500 + i, "10.36.0.1", f"{tag}-{i}") for i in range(n)])
    wait_for(lambda: stack.sls.count() >= before + n or d.proc.poll() is not None, timeout=90,
             what="logins recorded through the secured front")
    assert d.proc.poll() is None, output(d)


# (case, front: tls / client certificate asked / SASL, the kafka keys with placeholders for the
# certificate files, what the start says when it fails or None when logins are recorded)
KAFKA_CASES = [
    ("tls", dict(tls=True), {"security_protocol": "ssl", "ssl_ca_file": "ca"}, None),
    ("tls-wrong-ca", dict(tls=True), {"security_protocol": "ssl", "ssl_ca_file": "other_ca"},
     "certificate verify failed"),
    ("mutual-tls", dict(tls=True, client_ca=True),
     {"security_protocol": "ssl", "ssl_ca_file": "ca", "ssl_cert_file": "client_cert", "ssl_key_file": "client_key"},
     None),
    ("mutual-tls-without-client-certificate", dict(tls=True, client_ca=True),
     # The front cannot send TLS 1.3's "certificate required" alert before it closes, so the client
     # sees the close; a broker's alert reads "SSL routines::tlsv13 alert certificate required".
     {"security_protocol": "ssl", "ssl_ca_file": "ca"}, "SSL routines::"),
    # A certificate for "localhost" only, while the front advertises 127.0.0.1.
    ("hostname-mismatch", dict(tls="localhost_only", host="127.0.0.1"), {"security_protocol": "ssl", "ssl_ca_file": "ca"},
     "certificate verify failed"),
    ("hostname-not-verified", dict(tls="localhost_only", host="127.0.0.1"),
     {"security_protocol": "ssl", "ssl_ca_file": "ca", "ssl_verify_hostname": False}, None),
    ("sasl-ssl-scram", dict(tls=True, sasl=True),
     {"security_protocol": "sasl_ssl", "ssl_ca_file": "ca", "sasl_mechanism": "SCRAM-SHA-256",
      "sasl_username": SASL_USER, "sasl_password": SASL_PASSWORD}, None),
    ("sasl-plaintext-plain", dict(sasl=True),
     {"security_protocol": "sasl_plaintext", "sasl_mechanism": "PLAIN", "sasl_username": SASL_USER,
      "sasl_password": SASL_PASSWORD}, None),
    ("sasl-wrong-password", dict(tls=True, sasl=True),
     {"security_protocol": "sasl_ssl", "ssl_ca_file": "ca", "sasl_mechanism": "SCRAM-SHA-256",
      "sasl_username": SASL_USER, "sasl_password": "not-the-password"},
     "SASL authentication error: Authentication failed: Invalid username or password"),
    ("sasl-wrong-mechanism", dict(tls=True, sasl=True),
     {"security_protocol": "sasl_ssl", "ssl_ca_file": "ca", "sasl_mechanism": "SCRAM-SHA-512",
      "sasl_username": SASL_USER, "sasl_password": SASL_PASSWORD}, "SCRAM-SHA-512"),
]


def start_front(stack, cas, tls=False, client_ca=False, sasl=False, host="localhost"):
    """tls: True for the usual certificate, or the name of another one in `cas`."""
    return KafkaFront(stack.kafka.bootstrap, tls=(cas[tls] if isinstance(tls, str) else cas["server"]) if tls else None,
                      client_ca=cas["ca"] if client_ca else None,
                      sasl_users={SASL_USER: SASL_PASSWORD} if sasl else None, host=host)


@pytest.mark.parametrize("case,front,keys,failure", KAFKA_CASES, ids=[c[0] for c in KAFKA_CASES])
def test_kafka_over_tls_and_sasl(daemon_factory, stack, cas, case, front, keys, failure):
    fr = start_front(stack, cas, **front)
    try:
        kafka = {"brokers": fr.bootstrap.split(","), "groupid": f"rampart-{case}", "topic": [stack.topic]}
        kafka.update({k: cas.get(v, v) for k, v in keys.items()})
        d = daemon_factory(stack.config(kafka=kafka, loglevel=-1)).start()
        if failure is None:
            produce_and_wait_recorded(stack, d, case)
            d.signal(signal.SIGTERM)
            assert d.wait(60) == 0, output(d)
        else:
            assert d.wait(90) == 2, output(d)
            panic = [line for line in output(d).splitlines() if line.startswith("panic: ")]
            assert panic and panic[0].startswith("panic: failed to create kafka consumer: "), output(d)
            assert failure in panic[0]
        assert SASL_PASSWORD not in output(d)
    finally:
        fr.stop()


def test_nacos_with_authentication(daemon_factory, stack):
    nacos = NacosEmulator(time_scale=5, args=["--user", f"{NACOS_USER}:{NACOS_PASSWORD}"])
    try:
        cfg = stack.config(loglevel=-1, nacos={"namespaceid": "public", "ip": "127.0.0.1", "port": nacos.port,
                                               "username": NACOS_USER, "password": NACOS_PASSWORD})
        d = daemon_factory(cfg).start()

        def healthy():
            mine = [i for i in nacos.control("GET", "instances")["instances"] if i["serviceName"].endswith(cfg["name"])]
            return len(mine) == 1 and mine[0]["healthy"]

        def beats_with_token():
            beats = nacos.control("GET", "requests?route=/v1/ns/instance/beat")["requests"]
            return [b for b in beats if "accessToken" in b["params"]]

        wait_for(healthy, timeout=60, what="the instance registered with the token")
        wait_for(lambda: len(beats_with_token()) >= 2, timeout=30, what="beats with the token")
        # The server drops every token: the next call is refused, the daemon logs in again and the
        # instance stays registered and healthy.
        nacos.control("POST", "expire-tokens")
        wait_for(lambda: nacos.control("GET", "logins")["logins"] >= 2, timeout=30, what="a second login")
        beats = len(beats_with_token())
        wait_for(lambda: len(beats_with_token()) >= beats + 3, timeout=30, what="beats after the renewal")
        assert healthy()
        assert "nacos beat for" not in output(d)
        d.signal(signal.SIGTERM)
        assert d.wait(60) == 0, output(d)
        assert NACOS_PASSWORD not in output(d)

        cfg["nacos"]["password"] = "wrong-password"
        d = daemon_factory(cfg).start()
        assert d.wait(60) == 2, output(d)
        assert (f"failed to connect nacos registry: nacos login at 127.0.0.1:{nacos.port} failed: "
                f"HTTP 403: unknown user!") in output(d)
        assert "wrong-password" not in output(d)
    finally:
        nacos.stop()


def test_secrets_from_a_credentials_directory_reach_every_peer(stack, cas, tmp_path):
    """The unit's LoadCredential= hands the files over in $CREDENTIALS_DIRECTORY: the log-service
    key, the SASL password and the Nacos password all come from there."""
    creds = tmp_path / "credentials"
    creds.mkdir()
    secrets = {"sls": stack.sls.key_secret, "kafka": SASL_PASSWORD, "nacos": NACOS_PASSWORD}
    for name, value in secrets.items():
        (creds / name).write_text(value + "\n")
    nacos = NacosEmulator(args=["--user", f"{NACOS_USER}:{NACOS_PASSWORD}"])
    fr = start_front(stack, cas, tls=True, sasl=True)
    try:
        sls = stack.sls.sls_config()
        del sls["access_key_secret"]
        sls["access_key_secret_file"] = "${CREDENTIALS_DIRECTORY}/sls"
        cfg = stack.config(
            loglevel=-1, sls=sls,
            kafka={"brokers": fr.bootstrap.split(","), "groupid": "rampart-credentials", "topic": [stack.topic],
                   "security_protocol": "sasl_ssl", "ssl_ca_file": cas["ca"], "sasl_mechanism": "PLAIN",
                   "sasl_username": SASL_USER, "sasl_password_file": "${CREDENTIALS_DIRECTORY}/kafka"},
            nacos={"namespaceid": "public", "ip": "127.0.0.1", "port": nacos.port, "username": NACOS_USER,
                   "password_file": "${CREDENTIALS_DIRECTORY}/nacos"})
        d = Daemon(cfg)
        try:
            d.proc = subprocess.Popen([d.binary], cwd=d.dir, env=dict(os.environ, CREDENTIALS_DIRECTORY=str(creds)),
                                      stdout=open(d.out_path, "wb"), stderr=open(d.err_path, "wb"))
            wait_for(lambda: any(i["serviceName"].endswith(cfg["name"])
                                 for i in nacos.control("GET", "instances")["instances"]),
                     timeout=60, what="registration with the password from its file")
            produce_and_wait_recorded(stack, d, "credentials")
            d.signal(signal.SIGTERM)
            assert d.wait(60) == 0, output(d)
            for value in secrets.values():
                assert value not in output(d)
        finally:
            d.close()
    finally:
        fr.stop()
        nacos.stop()


def test_a_secret_file_that_cannot_be_read_stops_the_start(tmp_path):
    """As the unprivileged user the daemon runs as, a root-only file is refused with the OS's reason;
    check-config and the daemon say the same."""
    if os.geteuid() != 0:
        pytest.skip("needs root to make a file the unprivileged user cannot read")
    work = tempfile.mkdtemp(prefix="rampart-unreadable-")
    try:
        os.chmod(work, 0o755)
        secret = os.path.join(work, "redis-password")
        with open(secret, "w") as f:
            f.write("only-root-reads-this\n")
        os.chmod(secret, 0o600)
        config = os.path.join(work, "config.yaml")
        with open(config, "w") as f:
            f.write(f"name: n\nredis: {{addr: 127.0.0.1:1, password_file: {secret}}}\n")
        os.chmod(config, 0o644)
        binary = os.path.join(work, "rampart")
        shutil.copy(RAMPART, binary)
        os.chmod(binary, 0o755)
        want = f"配置文件解析失败: redis.password_file: open {secret}: Permission denied\n"
        nobody = dict(user=65534, group=65534, extra_groups=[], capture_output=True, text=True, timeout=60)
        started = subprocess.run([binary, "--config", config], cwd=work, **nobody)
        assert started.returncode == 2
        assert want in started.stderr
        checked = subprocess.run([RAMPARTCTL, "check-config", config], cwd=work, **nobody)
        assert checked.returncode == 2
        assert want in checked.stderr
        assert "only-root-reads-this" not in started.stderr + started.stdout + checked.stderr + checked.stdout
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_both_a_secret_and_its_file_is_a_config_error(tmp_path):
    secret = tmp_path / "s"
    secret.write_text("x")
    config = tmp_path / "config.yaml"
    config.write_text(f"name: n\nsls: {{access_key_secret: inline, access_key_secret_file: {secret}}}\n")
    checked = subprocess.run([RAMPARTCTL, "check-config", str(config)], capture_output=True, text=True, timeout=60)
    assert checked.returncode == 2
    assert ("配置文件解析失败: sls.access_key_secret and sls.access_key_secret_file are both set; keep one\n"
            in checked.stderr)


# kafka.client_options that librdkafka or the runner refuses: check-config and the start say the same.
CLIENT_OPTION_CASES = [
    ({"no.such.property": "1"}, "invalid consumer config. data: {bootstrap.servers=",
     'err: No such configuration property: "no.such.property"'),
    ({"socket.keepalive.enable": "perhaps"}, "invalid consumer config. data: {bootstrap.servers=",
     "socket.keepalive.enable"),
    ({"enable.auto.commit": "false"}, "config kafka.client_options: enable.auto.commit cannot be overridden: ", ""),
]


@pytest.mark.parametrize("options,starts,holds", CLIENT_OPTION_CASES, ids=["unknown", "bad-value", "fixed"])
def test_client_options_refused_by_check_config_and_the_start(daemon_factory, stack, tmp_path, options, starts, holds):
    kafka = {"brokers": stack.kafka.bootstrap.split(","), "groupid": "rampart-options", "topic": [stack.topic],
             "security_protocol": "sasl_plaintext", "sasl_mechanism": "PLAIN", "sasl_username": SASL_USER,
             "sasl_password": SASL_PASSWORD, "client_options": dict(options, **{"client.id": "rampart-7"})}
    cfg = stack.config(kafka=kafka, loglevel=-1)
    path = tmp_path / "config.yaml"
    path.write_text(json.dumps(cfg))
    checked = subprocess.run([RAMPARTCTL, "check-config", str(path)], capture_output=True, text=True, timeout=60)
    assert checked.returncode == 2, checked.stdout + checked.stderr
    line = [x for x in checked.stderr.splitlines() if x.startswith(starts)]
    assert line and holds in line[0], checked.stderr
    if starts.startswith("invalid consumer config"):
        assert "sasl.password=***" in line[0] and "client.id=rampart-7" in line[0]
    d = daemon_factory(cfg).start()
    assert d.wait(60) == 2, output(d)
    assert f"panic: {line[0]}" in output(d)
    assert SASL_PASSWORD not in output(d) + checked.stdout + checked.stderr


def test_produce_logins_reaches_the_secured_cluster_with_the_config(stack, cas, tmp_path):
    fr = start_front(stack, cas, tls=True, sasl=True)
    try:
        topic = "produced-through-front"
        cfg = stack.config(kafka={"brokers": fr.bootstrap.split(","), "groupid": "g", "topic": [topic],
                                  "security_protocol": "sasl_ssl", "ssl_ca_file": cas["ca"],
                                  "sasl_mechanism": "SCRAM-SHA-256", "sasl_username": SASL_USER,
                                  "sasl_password": SASL_PASSWORD})
        path = tmp_path / "config.yaml"
        path.write_text(json.dumps(cfg))
        r = subprocess.run([RAMPARTCTL, "produce-logins", "--config", str(path), "--count", "25", "--rate", "500"],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout == f"produced 25 login events to {topic}\n"
        # Read back from the mock itself, in plaintext.
        got = subprocess.run(["kcat", "-C", "-b", stack.kafka.bootstrap, "-t", topic, "-e", "-q"],
                             capture_output=True, text=True, timeout=60)
        assert len(got.stdout.splitlines()) == 25, got.stderr
    finally:
        fr.stop()


@pytest.mark.parametrize("ca_key,failure", [("ca", None), ("other_ca", "SSL certificate problem: unable to get local issuer certificate")],
                         ids=["right-ca", "wrong-ca"])
def test_nacos_over_https(daemon_factory, stack, cas, ca_key, failure):
    cert, key = cas["server"]
    nacos = NacosEmulator(args=["--tls-cert", cert, "--tls-key", key, "--context-path", "/naming",
                                "--user", f"{NACOS_USER}:{NACOS_PASSWORD}"])
    try:
        cfg = stack.config(loglevel=-1, nacos={"namespaceid": "public", "ip": "127.0.0.1", "port": nacos.port,
                                               "scheme": "https", "tls_ca_file": cas[ca_key], "context_path": "/naming",
                                               "username": NACOS_USER, "password": NACOS_PASSWORD})
        d = daemon_factory(cfg).start()
        if failure is None:
            wait_for(lambda: any(i["serviceName"].endswith(cfg["name"]) and i["healthy"]
                                 for i in nacos.control("GET", "instances")["instances"]) or d.proc.poll() is not None,
                     timeout=60, what="registration over https")
            assert d.proc.poll() is None, output(d)
            d.signal(signal.SIGTERM)
            assert d.wait(60) == 0, output(d)
        else:
            assert d.wait(60) == 2, output(d)
            assert (f"panic: failed to connect nacos registry: cannot reach nacos server 127.0.0.1:{nacos.port}: login failed: "
                    f"{failure}") in output(d)
        assert NACOS_PASSWORD not in output(d)
    finally:
        nacos.stop()
