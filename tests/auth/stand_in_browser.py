#!/usr/bin/python3
"""A stand-in for the user's browser, installed first on PATH under a URL opener's name
(xdg-open, gio, gnome-open, kde-open). It opens the authorization URL at the loopback
portal, is redirected to the sign-in listener, and there first asks for other things a
browser may ask for (a favicon, a redirect with a wrong state, one without a code, an
error reply) before following the real redirect. Every answer goes to a log file:
    <what> <status> <content-type> <body length> <sha256 of body>
Environment: MURRO_BROWSER_LOG (log file), MURRO_BROWSER_CA (the portal's CA),
MURRO_BROWSER_MODE ("full", "direct": the redirect only, "idle": do nothing),
MURRO_BROWSER_DELAY (seconds to wait first)."""
import hashlib
import http.client
import os
import ssl
import sys
import time
import urllib.parse

log_path = os.environ["MURRO_BROWSER_LOG"]
mode = os.environ.get("MURRO_BROWSER_MODE", "full")


def log(line):
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


args = [a for a in sys.argv[1:] if a not in ("open", "--")]
log("launched " + os.path.basename(sys.argv[0]) + " " + " ".join(sys.argv[1:]))
if mode == "idle" or len(args) != 1:
    sys.exit(0)
time.sleep(float(os.environ.get("MURRO_BROWSER_DELAY", "0")))

url = urllib.parse.urlsplit(args[0])
ctx = ssl.create_default_context(cafile=os.environ["MURRO_BROWSER_CA"])
portal = http.client.HTTPSConnection(url.hostname, url.port, context=ctx, timeout=30)
portal.request("GET", url.path + "?" + url.query)
reply = portal.getresponse()
location = reply.getheader("Location", "")
log("portal %d %s" % (reply.status, location.split("?")[0]))
target = urllib.parse.urlsplit(location)
query = dict(urllib.parse.parse_qsl(target.query))


def visit(what, path):
    conn = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    log("%s %d %s %d %s" % (what, r.status, r.getheader("Content-Type", "-").replace(" ", ""),
                            len(body), hashlib.sha256(body).hexdigest()))
    conn.close()


if mode == "full":
    visit("favicon", "/favicon.ico")
    visit("wrong-state", "/callback?code=%s&state=not-the-state" % query.get("code", ""))
    visit("no-code", "/callback?state=%s" % query.get("state", ""))
    visit("error", "/callback?error=access_denied&state=%s" % query.get("state", ""))
visit("redirect", target.path + "?" + target.query)
