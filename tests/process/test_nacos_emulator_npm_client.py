"""The Nacos emulator against an independent client: the Nacos project's own
Node naming client (npm package nacos-naming) registers, lists, beats and
deregisters. The client is installed with npm into the build tree on first
use; without node/npm, or when the install fails, the test is skipped."""

import json
import os
import subprocess

import pytest

from conftest import npm_modules
from test_nacos_emulator import Emulator

NPM_PACKAGE = "nacos-naming@2.6.3"

CLIENT_SCRIPT = r"""
const { NacosNamingClient } = require('nacos-naming');
const port = process.argv[1];
const quiet = { info() {}, warn() {}, debug() {}, error(e) { console.error(String(e)); } };
(async () => {
  const client = new NacosNamingClient({ logger: quiet, serverList: '127.0.0.1:' + port,
                                         namespace: 'public' });
  await client.ready();
  const out = {};
  await client.registerInstance('demo.svc', { ip: '127.0.0.1', port: 8080, weight: 2.5,
                                              metadata: { version: '1.0' } });
  await client.registerInstance('demo.svc', { ip: '127.0.0.1', port: 8081, clusterName: 'c1' },
                                'G1');
  out.all = await client.getAllInstances('demo.svc', 'DEFAULT_GROUP', '', false);
  out.selected = await client.selectInstances('demo.svc', 'DEFAULT_GROUP', '', true, false);
  out.grouped = await client.getAllInstances('demo.svc', 'G1', 'c1', false);
  out.none = await client.getAllInstances('none.svc', 'DEFAULT_GROUP', '', false);
  // The client's first beat comes about 10 s after it was created.
  await new Promise(resolve => setTimeout(resolve, 12000));
  await client.deregisterInstance('demo.svc', { ip: '127.0.0.1', port: 8080 });
  console.log(JSON.stringify(out));
  client.close();
  process.exit(0);
})().catch(e => { console.error(e && e.stack || String(e)); process.exit(1); });
"""


@pytest.fixture(scope="module")
def node_modules():
    return npm_modules(NPM_PACKAGE, "nacos-naming")


def test_the_nacos_node_client_works_against_the_emulator(node_modules):
    emu = Emulator()
    try:
        env = dict(os.environ, NODE_PATH=node_modules)
        run = subprocess.run(["node", "-e", CLIENT_SCRIPT, str(emu.port)], env=env,
                             capture_output=True, text=True, timeout=90)
        assert run.returncode == 0, run.stderr
        out = json.loads(run.stdout.strip().splitlines()[-1])

        assert [(h["ip"], h["port"], h["weight"], h["metadata"], h["healthy"], h["enabled"])
                for h in out["all"]] == [("127.0.0.1", 8080, 2.5, {"version": "1.0"}, True, True)]
        assert [h["port"] for h in out["selected"]] == [8080]
        assert [(h["port"], h["clusterName"]) for h in out["grouped"]] == [(8081, "c1")]
        assert out["none"] == []

        beats = json.loads(emu.call("GET", "/emulator/requests",
                                    {"route": "/v1/ns/instance/beat"})[1])["requests"]
        assert beats, "the client sent no beat"
        beat = json.loads(beats[0]["params"]["beat"])
        assert beat["serviceName"] in ("DEFAULT_GROUP@@demo.svc", "G1@@demo.svc")
        # The G1 instance is still there and alive; the deregistered one is gone
        # (the client itself keeps showing its last non-empty list).
        remaining = json.loads(emu.call("GET", "/emulator/instances")[1])["instances"]
        assert [(i["serviceName"], i["port"]) for i in remaining] == [("G1@@demo.svc", 8081)]
    finally:
        emu.stop()


AUTH_SCRIPT = r"""
const { NacosNamingClient } = require('nacos-naming');
const [port, password] = process.argv.slice(1);
const quiet = { info() {}, warn() {}, debug() {}, error(e) { console.error(String(e)); } };
(async () => {
  const client = new NacosNamingClient({ logger: quiet, serverList: '127.0.0.1:' + port,
                                         namespace: 'public', username: 'nacos', password });
  await client.ready();
  await client.registerInstance('auth.svc', { ip: '127.0.0.1', port: 8090 });
  const all = await client.getAllInstances('auth.svc', 'DEFAULT_GROUP', '', false);
  console.log(JSON.stringify(all.map(h => h.port)));
  client.close();
  process.exit(0);
})().catch(e => { console.error(e && e.stack || String(e)); process.exit(1); });
"""


def test_the_node_client_with_credentials_passes_the_emulators_authentication(node_modules):
    """The Node client sends its user and password with every request: the emulator with users
    lets it register and list, and refuses it with the wrong password."""
    emu = Emulator("--user", "nacos:secret")
    try:
        env = dict(os.environ, NODE_PATH=node_modules)
        run = subprocess.run(["node", "-e", AUTH_SCRIPT, str(emu.port), "secret"], env=env,
                             capture_output=True, text=True, timeout=90)
        assert run.returncode == 0, run.stderr
        assert json.loads(run.stdout.strip().splitlines()[-1]) == [8090]
        wrong = subprocess.run(["node", "-e", AUTH_SCRIPT, str(emu.port), "wrong"], env=env,
                               capture_output=True, text=True, timeout=90)
        assert wrong.returncode != 0
        assert "failed to req API: /nacos/v1/ns/instance" in wrong.stderr, wrong.stderr
        assert json.loads(emu.call("GET", "/emulator/logins")[1])["refused"] >= 1
    finally:
        emu.stop()
