#!/usr/bin/python3
"""A Chromium text field for typing tests, with the command line of the GTK one:

    field_server.py <text file> <key fifo> <ack fifo>

Starts Debian's chromium as a Wayland client showing field.html (a focused textarea) and
serves the page on 127.0.0.1: every change of the text is written whole to <text file>
(through a temporary file renamed into place), and <text file>.ready appears once the
field has the focus. Text and keys come through the compositor. Escape types nothing:
<text file>.mark then holds how many marks arrived, written after the text as it stood
at the mark. Lines of the test on <key fifo> go to the page, and each is answered with
"ok" on <ack fifo> once the page has saved the result: "998 0 0" sets the whole text to
the contents of <text file>.preset, the cursor at its end, as the GTK field does. Runs
until killed; chromium goes with it.
"""
import http.server
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading

text_path, key_fifo, ack_fifo = sys.argv[1:4]
here = os.path.dirname(os.path.abspath(__file__))
keys = queue.Queue()
state = threading.Condition()
last_seq = 0
ack_out = open(os.open(ack_fifo, os.O_RDWR | os.O_CLOEXEC), "w")


def write_whole(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(tmp, path)


def read_keys():
    # Read-write so the open never blocks and never sees end of file.
    with open(os.open(key_fifo, os.O_RDWR | os.O_CLOEXEC), "r") as f:
        for line in f:
            keys.put(line.strip())


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body=b""):
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/preset":
            try:
                with open(text_path + ".preset", "rb") as f:
                    return self.reply(f.read())
            except OSError:
                return self.reply()
        if self.path != "/key":
            return self.reply()
        try:
            line = keys.get(timeout=20)
        except queue.Empty:
            line = ""
        self.reply(line.encode())

    def do_POST(self):
        global last_seq
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        if self.path == "/text":
            message = json.loads(body)
            with state:
                if message["seq"] > last_seq:
                    last_seq = message["seq"]
                    write_whole(text_path, message["text"])
                    state.notify_all()
        elif self.path == "/ready":
            write_whole(text_path + ".ready", "")
        elif self.path == "/ack":
            ack_out.write("ok\n")
            ack_out.flush()
        elif self.path == "/mark":
            write_whole(text_path + ".mark", body.decode())
        self.reply()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=read_keys, daemon=True).start()
profile = tempfile.mkdtemp(prefix="murro-chromium-field-")
url = "file://%s/field.html?port=%d" % (here, server.server_address[1])
browser = subprocess.Popen(
    ["chromium", "--ozone-platform=wayland", "--disable-gpu", "--no-sandbox",
     "--no-first-run", "--disable-background-networking", "--disable-component-update",
     "--disable-sync", "--user-data-dir=" + profile, "--app=" + url],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def stop(*_):
    try:
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait(timeout=5)
    except Exception:
        pass
    subprocess.run(["rm", "-rf", profile], check=False)
    os._exit(0)


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
threading.Thread(target=lambda: (browser.wait(), stop()), daemon=True).start()
server.serve_forever()
