"""The Nacos naming emulator against plain HTTP requests: the open API's
parameter rules, beats and expiry on an accelerated clock, list filtering."""

import json
import os
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import wait_for
ROOT = os.environ.get("RAMPART_SOURCE_DIR",
                      os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
EMULATOR = os.path.join(ROOT, "tools", "nacos-emulator", "nacos_emulator.py")
SCALE = 10  # 15 s unhealthy -> 1.5 s, 30 s gone -> 3 s, sweep every 0.5 s


class Emulator:
    def __init__(self, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", EMULATOR, "--port", "0", *args],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.base = "http://127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def call(self, method, path, params=None, body=None):
        """Returns (status, text)."""
        url = self.base + path
        if params:
            url += "?" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
        data = body.encode() if body is not None else (b"" if method != "GET" else None)
        req = urllib.request.Request(url, data=data, method=method)
        if body is not None:
            req.add_header("Content-Type", "application/x-www-form-urlencoded")
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return resp.status, resp.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def register(self, **params):
        fields = {"serviceName": "DEFAULT_GROUP@@demo", "ip": "127.0.0.1", "port": "8080"}
        fields.update(params)
        return self.call("POST", "/nacos/v1/ns/instance", fields)

    def hosts(self, **params):
        fields = {"serviceName": "DEFAULT_GROUP@@demo"}
        fields.update(params)
        status, text = self.call("GET", "/nacos/v1/ns/instance/list", fields)
        assert status == 200, text
        return json.loads(text)["hosts"]

    def beat(self, **params):
        status, text = self.call("PUT", "/nacos/v1/ns/instance/beat", params)
        assert status == 200, text
        return json.loads(text)


@pytest.fixture
def emu():
    e = Emulator("--time-scale", str(SCALE))
    yield e
    e.stop()


def test_register_keeps_every_field_and_list_reports_them(emu):
    assert emu.register(serviceName="demo", groupName="G1", namespaceId="ns1", clusterName="c1",
                        ip="10.0.0.5", port="9000", weight="2.5", enable="true",
                        healthy="true", ephemeral="true",
                        metadata='{"zone":"a b","k&=":"v\\""}') == (200, "ok")
    hosts = emu.hosts(serviceName="G1@@demo", namespaceId="ns1")
    assert hosts == [{
        "instanceId": "10.0.0.5#9000#c1#G1@@demo", "ip": "10.0.0.5", "port": 9000,
        "weight": 2.5, "healthy": True, "enabled": True, "ephemeral": True,
        "clusterName": "c1", "serviceName": "G1@@demo",
        "metadata": {"zone": "a b", "k&=": 'v"'}, "valid": True, "marked": False}]


def test_namespaces_groups_and_clusters_are_separate(emu):
    emu.register(port="1")
    emu.register(port="2", namespaceId="other")
    emu.register(port="3", serviceName="G2@@demo")
    emu.register(port="4", clusterName="c2")
    ports = lambda **kw: [h["port"] for h in emu.hosts(**kw)]  # noqa: E731
    assert ports() == [1, 4]
    assert ports(namespaceId="") == [1, 4]  # blank is the public namespace
    assert ports(namespaceId="other") == [2]
    assert ports(serviceName="demo", groupName="G2") == [3]
    assert ports(clusters="c2") == [4]
    assert ports(clusters="DEFAULT,c2") == [1, 4]
    assert ports(clusters="nosuch") == []


def test_register_is_an_upsert_and_disabled_instances_are_not_listed(emu):
    emu.register(weight="3")
    emu.register(weight="7", metadata="k=v")
    assert [(h["weight"], h["metadata"]) for h in emu.hosts()] == [(7.0, {"k": "v"})]
    emu.register(enabled="false", enable="true")  # "enabled" wins over the legacy name
    assert emu.hosts() == []


@pytest.mark.parametrize("params,text", [
    ({"serviceName": ""}, "Param 'serviceName' is required."),
    ({"serviceName": "@@demo"}, "Param 'serviceName' is illegal, groupName can't be empty"),
    ({"ip": ""}, "Param 'ip' is required."),
    ({"ip": "10.0.0.256"}, "instance format invalid: Your IP address is spelled incorrectly"),
    ({"port": "x"}, 'For input string: "x"'),
    ({"weight": "10001"}, "instance format invalid: The weights range from 0.0 to 10000.0"),
    ({"metadata": "novalue"}, "metadata format incorrect:novalue"),
    ({"clusterName": "a_b"},
     "Instance 'clusterName' should be characters with only 0-9a-zA-Z-. (current: a_b)"),
])
def test_invalid_registrations_are_refused_with_the_server_texts(emu, params, text):
    assert emu.register(**params) == (400, text)
    assert emu.hosts() == []


def test_parameters_in_a_form_body_and_unencoded_characters_are_accepted(emu):
    status, _ = emu.call("POST", "/nacos/v1/ns/instance",
                         body="serviceName=DEFAULT_GROUP@@demo&ip=127.0.0.1&port=8080")
    assert status == 200
    status, _ = emu.call("POST", "/nacos/v1/ns/instance?serviceName=DEFAULT_GROUP@@demo"
                         "&ip=127.0.0.1&port=8081")
    assert status == 200
    assert [h["port"] for h in emu.hosts()] == [8080, 8081]


def test_beat_answers(emu):
    emu.register()
    known = {"serviceName": "DEFAULT_GROUP@@demo", "ip": "127.0.0.1", "port": "8080"}
    interval = 5000 // SCALE  # answered on the wall clock
    assert emu.beat(**known) == {"clientBeatInterval": interval, "code": 10200,
                                 "lightBeatEnabled": True}
    light_unknown = dict(known, port="9")
    assert emu.beat(**light_unknown)["code"] == 20404
    assert [h["port"] for h in emu.hosts()] == [8080]
    full = json.dumps({"serviceName": "DEFAULT_GROUP@@demo", "ip": "127.0.0.1", "port": 9,
                       "cluster": "DEFAULT", "weight": 4, "metadata": {"a": "b"}})
    assert emu.beat(serviceName="DEFAULT_GROUP@@demo", beat=full)["code"] == 10200
    recreated = [h for h in emu.hosts() if h["port"] == 9]
    assert [(h["weight"], h["metadata"], h["healthy"]) for h in recreated] == [(4, {"a": "b"}, True)]


def test_preserved_beat_interval_is_answered():
    emu = Emulator()
    try:
        emu.register(metadata='{"preserved.heart.beat.interval":"2000"}')
        answer = emu.beat(serviceName="DEFAULT_GROUP@@demo", ip="127.0.0.1", port="8080")
        assert answer["clientBeatInterval"] == 2000
    finally:
        emu.stop()


def test_instance_without_beats_turns_unhealthy_then_disappears(emu):
    emu.register()
    wait_for(lambda: emu.hosts(healthyOnly="true") == [], timeout=60, what="the instance to turn unhealthy")
    hosts = emu.hosts()
    assert [(h["healthy"], h["valid"]) for h in hosts] == [(False, False)]
    wait_for(lambda: emu.hosts() == [], timeout=60, what="the instance to be removed")


def test_beats_keep_an_instance_healthy_and_revive_an_unhealthy_one(emu):
    emu.register()
    beat = {"serviceName": "DEFAULT_GROUP@@demo", "ip": "127.0.0.1", "port": "8080"}
    wait_for(lambda: emu.hosts(healthyOnly="true") == [], timeout=60, what="the instance to turn unhealthy")
    emu.beat(**beat)
    assert [h["healthy"] for h in emu.hosts()] == [True]
    # Beat well inside the timeout for more than two delete timeouts (3 s each).
    deadline = time.monotonic() + 7.0
    while time.monotonic() < deadline:
        emu.beat(**beat)
        time.sleep(0.1)
        assert [h["healthy"] for h in emu.hosts()] == [True]


def test_deregister_is_idempotent_and_needs_the_ephemeral_flag(emu):
    emu.register()
    params = {"serviceName": "DEFAULT_GROUP@@demo", "ip": "127.0.0.1", "port": "8080"}
    assert emu.call("DELETE", "/nacos/v1/ns/instance", dict(params, ephemeral="false")) == (200, "ok")
    assert len(emu.hosts()) == 1
    assert emu.call("DELETE", "/nacos/v1/ns/instance", params) == (200, "ok")
    assert emu.hosts() == []
    assert emu.call("DELETE", "/nacos/v1/ns/instance", params) == (200, "ok")


def test_unknown_service_gets_the_short_form_and_2x_shape_on_request(emu):
    status, text = emu.call("GET", "/nacos/v1/ns/instance/list", {"serviceName": "none"})
    assert (status, json.loads(text)) == (200, {"name": "DEFAULT_GROUP@@none", "clusters": "",
                                                "cacheMillis": 10000 // SCALE, "hosts": []})
    other = Emulator("--shape", "2")
    try:
        other.register()
        answer = json.loads(other.call("GET", "/nacos/v1/ns/instance/list",
                                       {"serviceName": "DEFAULT_GROUP@@demo"})[1])
        assert answer["groupName"] == "DEFAULT_GROUP" and answer["valid"] is True
        assert "valid" not in answer["hosts"][0]
        assert answer["hosts"][0]["instanceHeartBeatTimeOut"] == 15000
    finally:
        other.stop()


def test_control_api_forgets_counts_and_injects_failures(emu):
    emu.register()
    assert emu.call("GET", "/nacos/v1/ns/operator/metrics") == (200, '{"status":"UP"}')
    assert emu.call("POST", "/emulator/fail",
                    {"route": "/v1/ns/instance/list", "status": "500", "count": "1"})[0] == 200
    assert emu.call("GET", "/nacos/v1/ns/instance/list",
                    {"serviceName": "demo"}) == (500, "simulated failure")
    assert len(emu.hosts()) == 1  # the failure was for one request only
    requests = json.loads(emu.call("GET", "/emulator/requests",
                                   {"route": "/v1/ns/instance/list"})[1])["requests"]
    assert len(requests) == 2
    emu.call("POST", "/emulator/forget")
    assert emu.hosts() == []
    assert emu.call("GET", "/nacos/v1/ns/nosuch")[0] == 501


def test_no_beat_recreate_answers_20404_to_full_beats():
    emu = Emulator("--no-beat-recreate")
    try:
        full = json.dumps({"serviceName": "DEFAULT_GROUP@@demo", "ip": "127.0.0.1",
                           "port": 8080, "cluster": "DEFAULT"})
        assert emu.beat(serviceName="DEFAULT_GROUP@@demo", beat=full)["code"] == 20404
        assert emu.hosts() == []
    finally:
        emu.stop()


def test_authentication_when_started_with_users():
    """Login hands out a token; naming routes want it (query, Bearer header, or the user's
    name and password as parameters) and answer 403 with Nacos' texts otherwise."""
    e = Emulator("--user", "nacos:secret", "--token-ttl", "300")
    try:
        status, text = e.call("POST", "/nacos/v1/auth/users/login", body="username=nacos&password=wrong")
        assert (status, text) == (403, "unknown user!")
        status, text = e.call("POST", "/nacos/v1/auth/login", body="username=nacos&password=secret")
        assert status == 200, text
        answer = json.loads(text)
        assert answer["tokenTtl"] == 300 and answer["username"] == "nacos" and answer["accessToken"]
        token = answer["accessToken"]

        route = "/nacos/v1/ns/instance/list"
        query = {"serviceName": "DEFAULT_GROUP@@demo"}
        assert e.call("GET", route, query) == (403, "user not found!")
        assert e.call("GET", route, dict(query, accessToken="forged")) == (403, "token invalid!")
        assert e.call("GET", route, dict(query, accessToken=token))[0] == 200
        assert e.call("GET", route, dict(query, username="nacos", password="secret"))[0] == 200
        req = urllib.request.Request(e.base + route + "?serviceName=DEFAULT_GROUP%40%40demo",
                                     headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(req, timeout=10) as resp:
            assert resp.status == 200
        # Login and the control API need no token; the password is not kept in the request log.
        logins = [r for r in json.loads(e.call("GET", "/emulator/requests")[1])["requests"]
                  if r["route"] == "/v1/auth/login"]
        assert logins[0]["params"]["password"] == "***"

        assert e.call("POST", "/emulator/expire-tokens")[0] == 200
        assert e.call("GET", route, dict(query, accessToken=token)) == (403, "token expired!")
        counts = json.loads(e.call("GET", "/emulator/logins")[1])
        assert counts == {"logins": 1, "refused": 3}
    finally:
        e.stop()
