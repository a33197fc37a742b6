#!/usr/bin/env python3
"""The web page of `casfax serve --http` in a real browser.

A person's session on a private spool, through headless Chromium (started by
tests/servers/browser, reached through its chromedriver): log in with the token, write a fax with
the keyboard, drop in a PDF and preview its pages, send it to the station's own number, follow it
on the line until it completes, find it in the log, open the fax that arrived in the inbox, and
compare its thumbnail with the page `casfax preview` makes of the same PDF. The inbox is kept as
screenshots (a desk's window and a phone's) in the artefacts folder.

    browser_test.py CASFAX_TOOL BROWSER_STATE ARTEFACTS

Exits 77 (a skip for ctest) when the browser could not be installed or started.
"""
import base64
import io
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
WAIT = 120  # seconds a step may take at most on a loaded machine, under the sanitizers
STATION = "5550100"  # the embedded manager's own number: a fax sent there arrives in the inbox

try:
    from PIL import Image
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.remote.file_detector import UselessFileDetector
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as missing:
    print(f"browser test: skipped, {missing}", file=sys.stderr)
    sys.exit(SKIP)

TOOL, STATE, ARTEFACTS = (sys.argv[1:4] + [None] * 3)[:3]


def bars_pdf() -> bytes:
    """A one-page A4 PDF of black bars of several sizes: no fonts, so every renderer agrees."""
    content = b"0 g\n" + b"".join(
        b"%d %d %d %d re f\n" % box
        for box in [(60, 620, 220, 140), (320, 660, 200, 60), (60, 420, 470, 50), (100, 200, 80, 160),
                    (240, 120, 290, 30), (240, 260, 120, 110)])
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << >> /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def limited():
    """Limits for the programs the test starts: CPU time and the size of a file they write."""
    resource.setrlimit(resource.RLIMIT_CPU, (900, 900))
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 30, 1 << 30))


def wait_for_line(path, pattern, process, seconds=WAIT):
    """The first match of `pattern` in the log at `path`, waiting while `process` runs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as log:
            match = re.search(pattern, log.read())
        if match:
            return match
        if process.poll() is not None:
            break
        time.sleep(0.02)
    with open(path, encoding="utf-8", errors="replace") as log:
        raise AssertionError(f"no line matching {pattern!r} in {path}:\n{log.read()}")


class WebPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="casfax-browser-")
        work = cls.work.name
        cls.pdf = os.path.join(work, "bars.pdf")
        with open(cls.pdf, "wb") as out:
            out.write(bars_pdf())
        cls.spool = os.path.join(work, "spool")
        cls.log = os.path.join(work, "serve.log")
        with open(cls.log, "wb") as log:
            cls.serve = subprocess.Popen(
                [TOOL, "--spool", cls.spool, "--fast-line", "serve", "--http", "127.0.0.1:0"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                preexec_fn=limited, start_new_session=True)
        try:
            port = wait_for_line(cls.log, r"HTTP API on http://127\.0\.0\.1:(\d+)/", cls.serve)[1]
            cls.url = f"http://127.0.0.1:{port}/"
            with open(os.path.join(cls.spool, "http.token"), encoding="ascii") as token:
                cls.token = token.read().strip()
            options = webdriver.ChromeOptions()
            with open(os.path.join(STATE, "debugger.port"), encoding="ascii") as debugger:
                options.debugger_address = "127.0.0.1:" + debugger.read().strip()
            with open(os.path.join(STATE, "driver.port"), encoding="ascii") as driver:
                cls.driver = webdriver.Remote(
                    command_executor="http://127.0.0.1:" + driver.read().strip(),
                    options=options)
            # The browser runs on this machine: a file's path is handed to it as it is.
            cls.driver.file_detector = UselessFileDetector()
            # chromedriver's own command for the DevTools protocol (screen sizes of a phone).
            cls.driver.command_executor._commands["cdp"] = (
                "POST", "/session/$sessionId/goog/cdp/execute")
        except BaseException:
            cls.stop_serve()
            raise

    @classmethod
    def tearDownClass(cls):
        driver = getattr(cls, "driver", None)
        if driver is not None:
            try:
                cls.cdp("Emulation.clearDeviceMetricsOverride")
                driver.get("about:blank")
            except WebDriverException:
                pass
        cls.stop_serve()
        cls.work.cleanup()

    @classmethod
    def stop_serve(cls):
        if cls.serve.poll() is None:
            cls.serve.send_signal(signal.SIGTERM)
            try:
                cls.serve.wait(WAIT)
            except subprocess.TimeoutExpired:
                cls.serve.kill()
                cls.serve.wait()

    @classmethod
    def cdp(cls, command, **params):
        return cls.driver.execute("cdp", {"cmd": command, "params": params})

    # --- helpers ---------------------------------------------------------------------------

    def until(self, condition, what):
        try:
            # The page makes its lists again as the line moves: an element found may go.
            return WebDriverWait(self.driver, WAIT, poll_frequency=0.05,
                                 ignored_exceptions=[StaleElementReferenceException]).until(
                lambda driver: condition())
        except Exception as error:
            with open(self.log, encoding="utf-8", errors="replace") as log:
                raise AssertionError(f"waited in vain for {what}; serve's log:\n{log.read()}") \
                    from error

    def find(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def keys(self, *keys):
        ActionChains(self.driver).send_keys(*keys).perform()

    def script(self, source, *args):
        return self.driver.execute_script(source, *args)

    def fetch(self, url, options=None):
        """Fetches within the page's session: (status, body as bytes)."""
        answer = self.driver.execute_async_script(
            """const [url, options, done] = arguments;
            fetch(url, Object.assign({credentials: "same-origin"}, options || {}))
              .then(async (r) => {
                const bytes = new Uint8Array(await r.arrayBuffer());
                let text = "";
                for (let i = 0; i < bytes.length; i += 8192)
                  text += String.fromCharCode(...bytes.subarray(i, i + 8192));
                done([r.status, btoa(text)]);
              }).catch((e) => done([0, btoa(String(e))]));""", url, options)
        return answer[0], base64.b64decode(answer[1])

    def active(self):
        return self.script("return document.activeElement")

    def focus_visible(self):
        return self.script("const e = document.activeElement;"
                           "return e.matches(':focus-visible') &&"
                           " getComputedStyle(e).outlineStyle !== 'none'")

    # --- the session -----------------------------------------------------------------------

    def test_a_fax_sent_from_the_form_is_followed_and_opened_in_the_inbox(self):
        driver = self.driver
        driver.set_script_timeout(WAIT)
        driver.get(self.url)
        token = self.until(lambda: [e for e in self.find("#token") if e.is_displayed()],
                           "the login form")[0]
        token.send_keys("not the token" + Keys.ENTER)
        self.until(lambda: self.find("#login-error")[0].text != "", "the wrong token refused")
        token.send_keys(self.token + Keys.ENTER)
        self.until(lambda: self.find("#tabs")[0].is_displayed(), "the queues after the login")
        self.until(lambda: self.find("#list-status")[0].text == "Nothing here.", "an empty inbox")

        # "c" writes a fax, with the focus on the documents.
        self.keys("c")
        self.until(lambda: self.find("#compose")[0].is_displayed(), "the send form")
        self.assertEqual(self.active().get_attribute("id"), "files")
        self.find("#files")[0].send_keys(self.pdf)
        self.until(lambda: len(self.find("#chosen li")) == 1, "the chosen PDF listed")
        self.find("#numbers")[0].send_keys(STATION)
        self.find("#preview-button")[0].click()
        previews = self.until(lambda: self.find("#preview img.preview-page"), "the preview")
        self.assertEqual(len(previews), 1)
        self.assertTrue(self.script("return arguments[0].naturalWidth", previews[0]) == 300)

        # Sent, it is followed on the line until it completes.
        self.find("#send-button")[0].click()
        result = self.until(lambda: re.search(r"Queued: fax (\d+) to " + STATION + r" \(1 page\)",
                                              self.find("#send-result")[0].text),
                            "the send's answer")
        handle = result[1]
        self.keys("g", "o")
        self.until(lambda: self.find("#list")[0].is_displayed(), "the outbox")
        done = f'#activity li[data-kind="fax.completed"][data-handle="{handle}"]'
        self.until(lambda: self.find(done), "the fax's completion on the line")
        went = [li.get_attribute("data-kind")
                for li in self.find(f'#activity li[data-handle="{handle}"]')]
        self.assertIn("fax.dialling", went)
        self.assertIn("fax.page", went)
        self.assertIn("1 of 1 page sent",
                      self.find(f'#activity li[data-kind="fax.page"][data-handle="{handle}"]')[0].text)
        self.until(lambda: self.find('#activity li[data-kind="fax.received"]'), "the fax arriving")

        self.keys("g", "l")
        self.until(lambda: [row for row in self.find(f'#rows tr[data-handle="{handle}"] .status')
                            if row.text == "completed"], "the completed fax in the log")

        # The inbox: the fax that arrived, unread, with its first page as a thumbnail.
        self.keys("g", "i")
        self.until(lambda: self.find("#rows tr.unread"), "the unread fax in the inbox")
        self.until(lambda: self.script("const b = document.getElementById('unread');"
                                       "return !b.hidden && b.textContent === '1'"),
                   "one unread fax told")
        thumbnail = "#rows tr.unread img.thumbnail"
        self.until(lambda: self.script(f"const i = document.querySelector('{thumbnail}');"
                                       "return i && i.complete && i.naturalWidth"),
                   "the thumbnail loaded")
        received, source, thumbnail_width = self.script(
            f"const i = document.querySelector('{thumbnail}');"
            "return [i.closest('tr').dataset.handle, i.src, i.getBoundingClientRect().width]")
        os.makedirs(ARTEFACTS, exist_ok=True)
        driver.save_screenshot(os.path.join(ARTEFACTS, "inbox.png"))

        status, png = self.fetch(source)
        self.assertEqual(status, 200)
        self.compare_with_preview(png)

        # The keyboard opens it: the row has the focus, seen; Enter shows its pages large.
        row = self.active()
        self.assertEqual(row.get_attribute("data-handle"), received)
        self.assertTrue(self.focus_visible(), "the focused row shows its focus")
        self.keys("j")  # one fax only: the focus stays where it is
        self.assertEqual(self.active().get_attribute("data-handle"), received)
        self.keys(Keys.ENTER)
        self.until(lambda: self.find("#reader")[0].is_displayed(), "the open fax")
        self.assertEqual(self.active().get_attribute("id"), "reader-title")
        page = self.until(lambda: [img for img in self.find("#pages img.page") if self.script(
            "return arguments[0].complete && arguments[0].naturalWidth", img)], "its page")[0]
        self.assertEqual(self.script("return arguments[0].naturalWidth", page), 1200)
        self.assertGreater(page.size["width"], 2 * thumbnail_width)
        download = self.find("#download")[0]
        self.assertTrue(download.is_displayed())
        status, pdf = self.fetch(download.get_attribute("href"))
        self.assertEqual(status, 200)
        self.assertTrue(pdf.startswith(b"%PDF-"))
        # Opened, it is read; "u" goes back to the list with the focus on its row.
        self.until(lambda: self.script("return document.getElementById('unread').hidden"),
                   "the unread mark gone")
        self.keys("u")
        self.until(lambda: self.find("#list")[0].is_displayed() and not self.find("#rows tr.unread")
                   and self.find(f'#rows tr[data-handle="{received}"]'), "the inbox, all read")
        self.until(lambda: self.active().get_attribute("data-handle") == received,
                   "the focus back on the fax's row")

        # The page's session changes nothing without its CSRF token.
        for headers in ({}, {"X-CSRF-Token": "0" * 64}):
            status, _ = self.fetch(f"/api/faxes/{received}/cancel",
                                   {"method": "POST", "headers": headers})
            self.assertEqual(status, 403, headers)

        # "?" lists the keys; Escape closes the list.
        self.keys("?")
        self.until(lambda: self.find("#help")[0].is_displayed(), "the list of keys")
        self.keys(Keys.ESCAPE)
        self.until(lambda: not self.find("#help")[0].is_displayed(), "the list of keys closed")

        # On a phone's screen the inbox fits its width: nothing to scroll sideways.
        self.cdp("Emulation.setDeviceMetricsOverride", width=390, height=844,
                 deviceScaleFactor=2, mobile=True)
        self.until(lambda: self.script("return window.innerWidth") == 390, "a phone's width")
        self.assertLessEqual(self.script("return document.documentElement.scrollWidth"), 390)
        self.until(lambda: self.find(f'#rows tr[data-handle="{received}"] img.thumbnail')[0]
                   .is_displayed(), "the thumbnail on a phone")
        driver.save_screenshot(os.path.join(ARTEFACTS, "inbox-phone.png"))
        self.cdp("Emulation.clearDeviceMetricsOverride")
        print(f"browser test: screenshots in {ARTEFACTS}/inbox.png and inbox-phone.png",
              file=sys.stderr)

    def compare_with_preview(self, png):
        """The thumbnail is the page `casfax preview` makes of the PDF, but for the header line
        the session writes across the top of a sent page."""
        out = os.path.join(self.work.name, "preview.png")
        # A spool of its own: the preview needs the manager's page options only.
        subprocess.run([TOOL, "--spool", os.path.join(self.work.name, "preview-spool"), "preview",
                        self.pdf, "-o", out], check=True, timeout=WAIT, preexec_fn=limited,
                       stdin=subprocess.DEVNULL, capture_output=True)
        thumbnail = Image.open(io.BytesIO(png)).convert("L")
        page = Image.open(os.path.join(self.work.name, "preview-1.png")).convert("L")
        self.assertEqual(thumbnail.width, 160)
        expected = page.resize(thumbnail.size, Image.BOX)
        top = thumbnail.height * 6 // 100  # below the header line
        width, height = thumbnail.size
        seen = thumbnail.crop((0, top, width, height)).getdata()
        wanted = expected.crop((0, top, width, height)).getdata()
        difference = sum(abs(a - b) for a, b in zip(seen, wanted)) / len(seen)
        blank = sum(255 - b for b in wanted) / len(wanted)
        print(f"browser test: the thumbnail differs from the preview's page by {difference:.2f} "
              f"of 255 on average; a blank page would by {blank:.1f}", file=sys.stderr)
        self.assertGreater(blank, 20, "the page has its bars")
        self.assertLess(difference, 6, f"mean difference {difference:.1f} of 255 "
                                       f"(a blank page would differ by {blank:.1f})")


if __name__ == "__main__":
    if None in (TOOL, STATE, ARTEFACTS):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if os.path.exists(os.path.join(STATE, "unavailable")):
        with open(os.path.join(STATE, "unavailable"), encoding="utf-8") as why:
            print(f"browser test: skipped, {why.read().strip()}", file=sys.stderr)
        sys.exit(SKIP)
    outcome = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    sys.exit(0 if outcome.wasSuccessful() else 1)
