"""Loopback server for the window tests: answers CORS preflights, records each POSTed report with the
Origin header it came with as one JSON line, and serves the files of a folder to GET (a page of an
origin other than the program's, or the tray test's commands, which the program's pages may read)."""
import http.server
import json
import os
import sys

record_path, port_path = sys.argv[1], sys.argv[2]
files = sys.argv[3] if len(sys.argv) > 3 else None


class Handler(http.server.BaseHTTPRequestHandler):
    def cors(self):
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin", "*"))
        self.send_header("Access-Control-Allow-Methods", "POST")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.end_headers()

    def do_GET(self):
        name = self.path.lstrip("/")
        if not files or "/" in name or name.startswith("."):
            self.send_error(404)
            return
        try:
            with open(os.path.join(files, name), "rb") as page:
                body = page.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.cors()  # the tray test's page reads its commands from here
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        entry = {"origin": self.headers.get("Origin"), "report": json.loads(body or b"null")}
        with open(record_path, "a") as out:
            out.write(json.dumps(entry) + "\n")
        self.send_response(204)
        self.cors()
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
