"""/metrics of --http as Prometheus reads it: the text parsed by the format's own parser
(python3-prometheus-client) after known Modbus traffic, and a real Prometheus server
(Debian's prometheus) scraping kelvro until its query API shows the request counter."""
import json
import shutil
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from simulator import LOCALHOST, IpMaster, free_port
from test_http_api import binary, run  # noqa: F401 (fixtures)

PROMETHEUS = shutil.which("prometheus")
READ = bytes.fromhex("03 0000 0002")


def get(url, timeout=5.0):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.status, reply.headers.get("Content-Type", ""), reply.read().decode()


def wait_for_http(url, timeout=10.0):
    """The body of url, once the HTTP server answers."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return get(url)
        except (urllib.error.URLError, ConnectionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


@pytest.fixture
def served(run):
    """kelvro on MODBUS/TCP with --http, both on free loopback ports (the ThreadSanitizer
    build under make test); sim.metrics is the URL of /metrics."""
    sim = run(model=False)
    sim.metrics = f"http://{LOCALHOST}:{sim.http_port}/metrics"
    wait_for_http(sim.metrics)
    return sim


def families(text):
    # python3-prometheus-client, which scripts/deps.sh installs with the tests.
    from prometheus_client.parser import text_string_to_metric_families
    return {family.name: family for family in text_string_to_metric_families(text)}


def sample(family, suffix="", **labels):
    """The value of family's sample named family.name + suffix with exactly these labels."""
    for s in family.samples:
        if s.name == family.name + suffix and s.labels == labels:
            return s.value
    raise AssertionError(f"no sample {family.name}{suffix}{labels} in {family.samples}")


def test_metrics_parse_and_count_the_traffic(served):
    master = IpMaster("tcp", served.port)
    for _ in range(5):
        assert master.request(1, READ) is not None
    # An illegal function: exception 01.
    assert master.request(1, bytes([0x41])) == bytes([0xC1, 0x01])
    # A reply is counted once its send returned, which may be just after the master read it.
    deadline = time.monotonic() + 5
    while True:
        status, content_type, text = get(served.metrics)
        parsed = families(text)
        counted = [s for s in parsed["kelvro_replies"].samples
                   if s.labels == {"exception_code": "1"}]
        if counted and sample(parsed["kelvro_reply_latency_seconds"], "_count") == 6:
            break
        assert time.monotonic() < deadline, "the last reply is never counted"
        time.sleep(0.05)
    assert status == 200
    assert content_type.startswith("text/plain; version=0.0.4")

    # The parser drops _total from a counter's family name.
    assert parsed["kelvro_requests"].type == "counter"
    assert sample(parsed["kelvro_requests"], "_total", function_code="3") == 5
    assert sample(parsed["kelvro_requests"], "_total", function_code="65") == 1
    assert sample(parsed["kelvro_replies"], "_total", exception_code="none") == 5
    assert sample(parsed["kelvro_replies"], "_total", exception_code="1") == 1
    assert sample(parsed["kelvro_drops"], "_total", reason="checksum_mismatch") == 0
    assert sample(parsed["kelvro_open_connections"]) == 1
    assert parsed["kelvro_open_connections"].type == "gauge"

    latency = parsed["kelvro_reply_latency_seconds"]
    assert latency.type == "histogram"
    buckets = [(s.labels["le"], s.value) for s in latency.samples if s.name.endswith("_bucket")]
    assert buckets[-1] == ("+Inf", 6)
    counts = [value for _, value in buckets]
    assert counts == sorted(counts), "buckets are cumulative"
    assert sample(latency, "_count") == 6
    # Six loopback replies take well under a second together.
    assert 0 < sample(latency, "_sum") < 1

    master.close()
    deadline = time.monotonic() + 5
    while sample(families(get(served.metrics)[2])["kelvro_open_connections"]) != 0:
        assert time.monotonic() < deadline, "the closed connection is still counted open"
        time.sleep(0.05)
    closes = families(get(served.metrics)[2])["kelvro_closes"]
    assert sample(closes, "_total", reason="peer_closed") == 1


@pytest.mark.skipif(PROMETHEUS is None,
                    reason="the Prometheus server is missing (sudo apt-get install -y prometheus)")
def test_a_prometheus_server_scrapes_the_request_counter(served, tmp_path):
    master = IpMaster("tcp", served.port)
    assert master.request(1, READ) is not None
    web_port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: kelvro\n    scrape_interval: 1s\n"
        f"    static_configs:\n      - targets: ['{LOCALHOST}:{served.http_port}']\n")
    server = subprocess.Popen(
        [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
         f"--web.listen-address={LOCALHOST}:{web_port}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        query = urllib.parse.urlencode({"query": 'sum(kelvro_requests_total{job="kelvro"})'})
        url = f"http://{LOCALHOST}:{web_port}/api/v1/query?{query}"
        deadline = time.monotonic() + 60
        seen = None
        while time.monotonic() < deadline:
            assert server.poll() is None, server.stderr.read().decode(errors="replace")
            try:
                result = json.loads(get(url)[2])["data"]["result"]
            except (urllib.error.URLError, ConnectionError, KeyError, ValueError):
                result = []
            if result:
                seen = float(result[0]["value"][1])
                if seen > 0:
                    break
            time.sleep(0.5)
        assert seen is not None and seen > 0, "Prometheus never stored kelvro's request counter"
        targets = json.loads(get(f"http://{LOCALHOST}:{web_port}/api/v1/targets")[2])
        health = [t["health"] for t in targets["data"]["activeTargets"]]
        assert health == ["up"], targets
    finally:
        server.kill()
        server.wait(timeout=10)
        master.close()
