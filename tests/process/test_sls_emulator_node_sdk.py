"""The log-service emulator against an independent client: the service's own Node SDK (npm
package @alicloud/log) puts logs and queries them back. The SDK is installed with npm into the
build tree on first use; without node/npm, or when the install fails, the test is skipped.

The SDK puts the project into the host name (`project.127.0.0.1:port`). Each call gets the
SDK's per-request `beforeRequest` hook, which connects to 127.0.0.1 itself and sends that name
only as the Host header, so no name is ever resolved and nothing leaves loopback."""

import json
import os
import subprocess
import urllib.parse
import urllib.request

import pytest

from conftest import npm_modules
from stack import SLSEmulator

NPM_PACKAGE = "@alicloud/log@1.2.6"
LOGSTORE = "login_for_defense"

CLIENT_SCRIPT = r"""
const Client = require('@alicloud/log');
const [port, project, logstore, keyId, secret] = process.argv.slice(1);

// Connect to 127.0.0.1 whatever host name the SDK built; the name goes only into Host.
const loopback = {
  timeout: 30000,
  beforeRequest(options) {
    if (!options.host.endsWith('.127.0.0.1') || String(options.port) !== port) {
      throw new Error('refusing a request to ' + options.host + ':' + options.port);
    }
    options.headers.host = options.host + ':' + options.port;
    options.host = '127.0.0.1';
    return options;
  },
};
const client = (key) => new Client({ accessKeyId: keyId, accessKeySecret: key,
                                     endpoint: '127.0.0.1:' + port });
const errorOf = (e) => ({ code: e.code || null, name: e.name, message: e.message });

(async () => {
  const sdk = client(secret);
  const now = Math.floor(Date.now() / 1000);
  const out = {};
  out.put = await sdk.postLogStoreLogs(project, logstore, {
    topic: 'login', source: '10.9.8.7',
    logs: [
      { timestamp: now, content: { hallip: '10.0.0.1', devicecode: 'dev-a', userid: '1' } },
      { timestamp: now, content: { hallip: '10.0.0.1', devicecode: 'dev-a', userid: '2' } },
      { timestamp: now, content: { hallip: '10.0.0.1', devicecode: 'dev-b', userid: '3',
                                   note: '大厅 "east" it\'s & a+b=c' } },
      { timestamp: now, content: { hallip: '10.0.0.2', devicecode: 'dev-c', userid: '4' } },
    ],
  }, loopback);
  await sdk.postLogStoreLogs(project, logstore, {
    topic: 'other', logs: [{ timestamp: now, content: { hallip: '10.0.0.1', devicecode: 'dev-z' } }],
  }, loopback);

  const from = new Date((now - 300) * 1000), to = new Date((now + 300) * 1000);
  const query = (q, topic) => sdk.getLogs(project, logstore, from, to, { query: q, topic }, loopback);
  out.count = await query('* | select count(*) as n', 'login');
  out.countAll = await query('* | select count(*) as n');
  out.distinct = await query(
    'hallip:"10.0.0.1" | select distinct devicecode where hallip = \'10.0.0.1\' order by devicecode',
    'login');
  out.quoted = await query(
    'note:"大厅 \\"east\\" it\'s & a+b=c" | select userid, note, __source__, __topic__', 'login');

  const wrong = client(secret + 'x');
  out.wrongGet = await wrong.getLogs(project, logstore, from, to, { query: '*' }, loopback)
    .then(() => null, errorOf);
  out.wrongPut = await wrong.postLogStoreLogs(project, logstore, {
    logs: [{ timestamp: now, content: { hallip: '10.0.0.1' } }] }, loopback).then(() => null, errorOf);
  out.noStore = await sdk.getLogs(project, 'no_such_store', from, to, { query: '*' }, loopback)
    .then(() => null, errorOf);
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch(e => { console.error(e && e.stack || String(e)); process.exit(1); });
"""


@pytest.fixture(scope="module")
def node_modules():
    return npm_modules(NPM_PACKAGE, "@alicloud/log/package.json")


def stored(emu, topic=None):
    query = {"project": emu.project, "logstore": LOGSTORE}
    if topic is not None:
        query["topic"] = topic
    url = "http://%s/_emulator/count?%s" % (emu.endpoint, urllib.parse.urlencode(query))
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.load(r)["count"]


def columns(rows, *names):
    """The named columns of analytic rows (the service adds __time__ and __source__ to each)."""
    return [{name: row.get(name) for name in names} for row in rows]


def test_the_node_sdk_puts_and_queries_logs_on_the_emulator(node_modules):
    emu = SLSEmulator()
    try:
        env = dict(os.environ, NODE_PATH=node_modules)
        run = subprocess.run(["node", "-e", CLIENT_SCRIPT, str(emu.port), emu.project, LOGSTORE,
                              emu.key_id, emu.key_secret], env=env, capture_output=True,
                             text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        out = json.loads(run.stdout.strip().splitlines()[-1])

        assert out["put"] == ""  # what the SDK gives for a bodyless success
        assert columns(out["count"], "n") == [{"n": "4"}]
        assert columns(out["countAll"], "n") == [{"n": "5"}]
        assert columns(out["distinct"], "devicecode") == [{"devicecode": "dev-a"},
                                                          {"devicecode": "dev-b"}]
        assert columns(out["quoted"], "userid", "note", "__source__", "__topic__") == [
            {"userid": "3", "note": '大厅 "east" it\'s & a+b=c', "__source__": "10.9.8.7",
             "__topic__": "login"}]

        assert out["wrongGet"]["code"] == "SignatureNotMatch", out["wrongGet"]
        assert out["wrongPut"]["code"] == "SignatureNotMatch", out["wrongPut"]
        assert out["noStore"]["code"] == "LogStoreNotExist", out["noStore"]
        # The refused put stored nothing.
        assert (stored(emu), stored(emu, "login"), stored(emu, "other")) == (5, 4, 1)
    finally:
        emu.stop()
