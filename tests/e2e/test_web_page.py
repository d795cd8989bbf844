"""The web page at / in a real browser (headless Chromium driven by Selenium): a value a
master writes shows within a second, a value edited in the page is what the master then
reads, a fault rule added and switched in the page is what the master gets, and without a
model the page shows raw ranges. Screenshots go to the test's tmp dir."""
import os
import time

import pytest

from test_http_api import binary, run  # noqa: F401 (fixtures)

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SHOWN_WITHIN_S = 1.0
PAGE_LOAD_S = 15


@pytest.fixture
def browser(tmp_path):
    """A headless Chromium at 1280x800; skips, with the reason, only where it cannot run."""
    webdriver = pytest.importorskip("selenium.webdriver", reason="python3-selenium is not installed")
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.skip("chromium and chromium-driver are not installed")
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,800", f"--user-data-dir={tmp_path / 'chromium'}"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(PAGE_LOAD_S)
    yield driver
    driver.quit()


def open_page(driver, sim):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    driver.get(f"http://{sim.http_host}:{sim.http_port}/")
    WebDriverWait(driver, PAGE_LOAD_S).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#values tbody tr"))


def value_cell(driver, key):
    """The value cell of a row; a click on it opens an input with the value selected, so
    typing replaces it (WebDriver's clear() would blur the input and so close it)."""
    from selenium.webdriver.common.by import By
    return driver.find_element(By.CSS_SELECTOR, f'#values tr[data-key="{key}"] td.value')


def wait_for(driver, condition, seconds, what):
    """The page re-renders what it refreshes (the fault list), so an element found a moment
    ago may be gone: such a condition is asked again."""
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait
    WebDriverWait(driver, seconds, poll_frequency=0.05,
                  ignored_exceptions=(StaleElementReferenceException,)).until(
        lambda d: condition(), what)


def click_when_there(driver, selector):
    """Clicks the element, found again if a refresh replaced it between finding and clicking."""
    from selenium.webdriver.common.by import By

    def click():
        driver.find_element(By.CSS_SELECTOR, selector).click()
        return True
    wait_for(driver, click, 5, f"a click on {selector}")


def test_the_page_shows_edits_and_switches_faults_with_a_master(run, client, browser, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    sim = run()
    modbus = client(sim)
    open_page(browser, sim)
    assert value_cell(browser, "setpoint").text == "21.5"
    # Offline: everything the page loaded came from kelvro itself, the chart library too.
    origin = f"http://{sim.http_host}:{sim.http_port}/"
    loaded = browser.execute_script(
        "return performance.getEntriesByType('resource').map((e) => e.name)")
    assert f"{origin}ui/chart.js" in loaded and all(u.startswith(origin) for u in loaded), loaded
    assert browser.find_element(By.CSS_SELECTOR, '#values tr[data-key="flow"] td.raw').text == \
        "0x3FA0 0x0000"

    # (a) A master's write shows within a second.
    assert not modbus.write_register(0, 300, slave=1).isError()
    wrote = time.monotonic()
    wait_for(browser, lambda: value_cell(browser, "setpoint").text == "30", 5, "the master's write")
    assert time.monotonic() - wrote <= SHOWN_WITHIN_S

    # (b) A value edited in place is what the master reads; a refused one is shown, not set.
    value_cell(browser, "setpoint").click()
    field = value_cell(browser, "setpoint").find_element(By.TAG_NAME, "input")
    field.send_keys("42.5", Keys.ENTER)
    wait_for(browser, lambda: "set to 42.5" in browser.find_element(By.ID, "status").text, 5,
             "the edit's confirmation")
    assert modbus.read_holding_registers(0, 1, slave=1).registers == [425]
    value_cell(browser, "setpoint").click()
    field = value_cell(browser, "setpoint").find_element(By.TAG_NAME, "input")
    field.send_keys("99999", Keys.ENTER)
    wait_for(browser, lambda: "out of range" in browser.find_element(By.ID, "status").text, 5,
             "the refusal")
    assert modbus.read_holding_registers(0, 1, slave=1).registers == [425]
    field.send_keys(Keys.ESCAPE)

    # (c) A rule added in the page answers the master with its exception; unticked, it stops.
    browser.find_element(By.ID, "fault-rule").send_keys("unit=1,fc=3:exception=4", Keys.ENTER)
    wait_for(browser, lambda: browser.find_elements(By.CSS_SELECTOR, "#faults input:checked"), 5,
             "the added rule")
    reply = modbus.read_holding_registers(0, 1, slave=1)
    assert reply.isError() and reply.exception_code == 4
    click_when_there(browser, "#faults input[type=checkbox]")
    wait_for(browser, lambda: "rule 1 off" in browser.find_element(By.ID, "status").text, 5,
             "the rule switched off")
    assert not modbus.read_holding_registers(0, 1, slave=1).isError()

    # The live traffic lists what the master did; a trend draws ticked points.
    wait_for(browser, lambda: "exception" in browser.find_element(By.ID, "traffic").text, 5,
             "the traffic")
    for key in ("wave", "count"):
        browser.find_element(By.CSS_SELECTOR, f'#values tr[data-key="{key}"] input').click()
    time.sleep(3)
    assert browser.find_element(By.ID, "chart-missing").get_attribute("hidden") is not None, \
        "the chart library did not load"
    browser.save_screenshot(str(tmp_path / "web-page.png"))


def test_without_a_model_or_the_chart_library_the_page_shows_raw_ranges(run, client, browser,
                                                                          tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    sim = run(model=False)
    modbus = client(sim)
    # As where libjs-chart.js is not installed: the page says so and works on.
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/ui/chart.js"]})
    open_page(browser, sim)
    assert browser.find_element(By.ID, "chart-missing").is_displayed()
    assert len(browser.find_elements(By.CSS_SELECTOR, "#values tbody tr")) == 20
    assert not modbus.write_register(5, 0x1234, slave=1).isError()
    wait_for(browser, lambda: value_cell(browser, "holding_registers:5").text == str(0x1234), 5,
             "the master's write")
    value_cell(browser, "holding_registers:7").click()
    field = value_cell(browser, "holding_registers:7").find_element(By.TAG_NAME, "input")
    field.send_keys("777", Keys.ENTER)
    wait_for(browser, lambda: "set to 777" in browser.find_element(By.ID, "status").text, 5,
             "the edit's confirmation")
    assert modbus.read_holding_registers(7, 1, slave=1).registers == [777]
    browser.save_screenshot(str(tmp_path / "web-page-raw.png"))
