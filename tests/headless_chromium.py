"""Headless Chromium driven by selenium, for the tests of what a person looks at.

CI must run those tests (``make test`` installs the browser and its driver);
elsewhere a machine without them skips the tests instead of failing."""

from __future__ import annotations

import os
import shutil
from collections.abc import Iterator

import pytest


def chromium(*arguments: str) -> Iterator:
    """Yields a started driver (with the browser's console log kept) and quits it after;
    ``arguments`` go to Chromium beside the headless ones."""
    missing = pytest.fail if os.environ.get("CI") else pytest.skip
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        missing("selenium is missing (pip install -r requirements-dev.txt)")
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if binary is None or driver_path is None:
        missing("chromium and chromedriver are missing (make browser-deps installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    headless = ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu")
    for argument in (*headless, *arguments):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is not ours to instrument: under the sanitizer leg it must not inherit
    # the sanitizer runtime preloaded into the tests, which aborts a program built without it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(driver_path, env=env), options=options)
    try:
        yield driver
    finally:
        driver.quit()


def click_and_wait(driver, element, timeout: float = 10.0) -> None:
    """Clicks an element that leads to another page and returns once that page has
    replaced this one: reading the page right after a click would otherwise read the
    old one while the new one loads."""
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.wait import WebDriverWait

    page = driver.find_element("tag name", "html")
    element.click()
    WebDriverWait(driver, timeout).until(expected_conditions.staleness_of(page))
    WebDriverWait(driver, timeout).until(
        lambda d: d.execute_script("return document.readyState") == "complete"
    )
