#!/usr/bin/python3
"""Each kind of report, made from a small recorded results folder
(tests/lab/fixtures/KIND/), rendered by headless Chromium through Selenium:
the test fails on a console error, on any request that leaves the file, on a
figure that is not drawn, on a table without the fixture's numbers
(fixtures/KIND/expected.txt, one text a line), on sideways scrolling at 375
px, and on a print to PDF that fails. Keeps a screenshot of each page, at
375 px and at 1000 px, in SCREENSHOTS.

Usage: tests/lab/report_browser_test.py SCREENSHOTS   (exit 77 without
       chromium, chromium-driver, python3-selenium or matplotlib)
"""

import base64
import json
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"

try:
    import matplotlib  # noqa: F401
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError as error:
    print(f"SKIP: {error.name} is not installed (python3-selenium, python3-matplotlib)")
    sys.exit(77)
if not (pathlib.Path(CHROMIUM).exists() and pathlib.Path(DRIVER).exists()):
    print("SKIP: no chromium or chromium-driver")
    sys.exit(77)

from zevlab import report  # noqa: E402


def browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-extensions", "--no-first-run"):
        options.add_argument(argument)
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def check(driver, page, kind, expected, shots):
    failures = []
    url = page.as_uri()
    driver.set_window_size(375, 900)
    driver.get(url)
    for entry in driver.get_log("browser"):
        if entry["level"] in ("SEVERE", "ERROR"):
            failures.append(f"console: {entry['message']}")
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            asked = message["params"]["request"]["url"]
            if asked != url and not asked.startswith("data:"):
                failures.append(f"a request out of the file: {asked}")
    figures = driver.execute_script("""
        return [...document.querySelectorAll('figure')].map(f => {
          const svg = f.querySelector('svg'); if (!svg) return [f.id, 0, 0, 0];
          const box = svg.getBoundingClientRect();
          return [f.id, box.width, box.height, svg.querySelectorAll('path, use').length];
        });""")
    if not figures:
        failures.append("no figure")
    for name, width, height, marks in figures:
        if width < 300 or height < 100 or marks < 10:
            failures.append(f"figure {name} not drawn: {width:.0f} x {height:.0f}, {marks} marks")
    tables = driver.execute_script(
        "return [...document.querySelectorAll('table')].map(t => t.innerText).join('\\n')")
    for text in expected:
        if text not in tables:
            failures.append(f"no table holds {text!r}")
    wide = driver.execute_script(
        "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
    if wide[0] > wide[1]:
        failures.append(f"sideways scrolling at 375 px: {wide[0]} px wide in {wide[1]}")
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(375, min(height + 120, 12000))
    driver.save_screenshot(str(shots / f"{kind}-375.png"))
    driver.set_window_size(1000, 1400)
    driver.save_screenshot(str(shots / f"{kind}-1000.png"))
    pdf = base64.b64decode(driver.execute_cdp_cmd("Page.printToPDF", {"printBackground": True})
                           ["data"])
    if not pdf.startswith(b"%PDF") or len(pdf) < 5000:
        failures.append(f"print to PDF: {len(pdf)} bytes")
    (shots / f"{kind}.pdf").write_bytes(pdf)
    return failures


def main():
    shots = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp())
    shots.mkdir(parents=True, exist_ok=True)
    fixtures = ROOT / "tests" / "lab" / "fixtures"
    kinds = sorted(p.name for p in fixtures.iterdir() if (p / "run.json").exists())
    if sorted({json.loads((fixtures / k / "run.json").read_text())["kind"] for k in kinds}) != \
            sorted(report.MAKERS):
        print(f"FAIL: the fixtures {kinds} do not cover every kind {sorted(report.MAKERS)}")
        return 1
    failed = 0
    driver = browser()
    try:
        with tempfile.TemporaryDirectory() as scratch:
            for kind in kinds:
                folder = pathlib.Path(scratch) / kind
                shutil.copytree(fixtures / kind, folder)
                page = report.write(folder)
                expected = [line for line in (fixtures / kind / "expected.txt").read_text()
                            .split("\n") if line]
                failures = check(driver, page, kind, expected, shots)
                for failure in failures:
                    print(f"FAIL: {kind}: {failure}")
                failed += bool(failures)
                print(f"{kind}: {'failed' if failures else 'ok'}; screenshots in {shots}")
    finally:
        driver.quit()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
