"""The review application on a large run: start-up time and peak memory of
``velmora-dedup explore``, and the time to the first page and to a page of clusters as
headless Chromium's navigation timing measures them.

    python bench/bench_explore.py RUN_DIR [--cores 0,1] [--pages 50]

The server runs pinned (``taskset -c CORES``) with the bench's own affinity printed with
the figures; the peak resident memory (VmHWM) is read from /proc after paging through
``--pages`` pages of 100 clusters in each order, the document and pair pages of the first
clusters, and the stratified sample.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

from common import machine, machine_info, write_results


def _hwm_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def _get(url: str) -> tuple[float, bytes]:
    start = time.perf_counter()
    with urllib.request.urlopen(url, timeout=600) as r:
        body = r.read()
    return time.perf_counter() - start, body


def _navigation(url: str, paths: list[str]) -> dict[str, dict]:
    """Chromium's navigation timing of each page (ms from the start of the navigation)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    out = {}
    try:
        for path in paths:
            driver.get(url + path.lstrip("/"))
            timing = driver.execute_script(
                "const n = performance.getEntriesByType('navigation')[0];"
                "return {response_end: n.responseEnd, dom_content_loaded: n.domContentLoadedEventEnd,"
                " load: n.loadEventEnd, bytes: n.transferSize};"
            )
            out[path] = {k: round(v, 1) for k, v in timing.items()}
    finally:
        driver.quit()
    return out


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("run_dir")
    p.add_argument("--cores", default="0,1", help="taskset -c list for the server")
    p.add_argument("--pages", type=int, default=50, help="pages of 100 clusters per order")
    args = p.parse_args()
    cli = str(Path(sys.executable).parent / "velmora-dedup")
    begin = time.perf_counter()
    proc = subprocess.Popen(
        ["taskset", "-c", args.cores, cli, "explore", args.run_dir, "--port", "0"],
        stdout=subprocess.PIPE,
        text=True,
    )
    url = proc.stdout.readline().strip()
    startup = time.perf_counter() - begin
    try:
        time.sleep(0.5)
        ready_rss = _hwm_mib(proc.pid)  # the run opened, nothing asked yet
        first_page, _ = _get(url)  # the overview draws its figures on this first visit
        startup_rss = _hwm_mib(proc.pid)
        cluster_page, body = _get(url + "api/clusters?order=size&limit=100")
        largest = json.loads(body)["clusters"]
        for order in ("size", "similarity", "source"):
            for page in range(args.pages):
                _get(f"{url}clusters?order={order}&limit=100&offset={page * 100}")
        for g in largest[:20]:
            _get(f"{url}clusters/{g['cluster']}")
            for m in g["members"][1:3]:
                _get(f"{url}documents/{urllib.request.quote(m['id'], safe='')}")
                a, b = (urllib.request.quote(x, safe="") for x in (g["kept"], m["id"]))
                _get(f"{url}pair?a={a}&b={b}")
        sample, _ = _get(url + "sample")
        navigation = _navigation(url, ["/", "/clusters?order=size&limit=100"])
        peak = _hwm_mib(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(60)
    info = machine_info()
    info["server_cores"] = args.cores
    result = {
        "machine": info,
        "run_dir": args.run_dir,
        "startup_s": round(startup, 3),
        "first_overview_s": round(first_page, 3),
        "api_cluster_page_s": round(cluster_page, 3),
        "sample_page_s": round(sample, 3),
        "peak_rss_at_startup_mib": round(ready_rss, 1),
        "peak_rss_after_overview_mib": round(startup_rss, 1),
        "peak_rss_after_paging_mib": round(peak, 1),
        "pages_per_order": args.pages,
        "navigation_ms": navigation,
        "exit_code": code,
    }
    print(machine(info), f"; server on cores {args.cores}")
    print(json.dumps(result, indent=2))
    write_results("explore", result)
    return 0 if code == 0 else 1


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    sys.exit(main())
