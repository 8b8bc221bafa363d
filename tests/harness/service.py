"""Black-box harness for the Python tests: runs the built service on a
temporary platform layout and a free loopback port, as harness/service.h does
for the C++ ones."""

import http.client
import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time


def service_binary():
    """The built program: $DISCSHELF_BINARY (set by ctest), else build/discshelf."""
    return os.environ.get("DISCSHELF_BINARY", "build/discshelf")


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def send_json(port, method, target, body):
    """Sends `body` as JSON to 127.0.0.1:`port`; returns the status and the
    decoded reply (None for an empty one)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, target, json.dumps(body), {"Content-Type": "application/json"})
        reply = conn.getresponse()
        return reply.status, json.loads(reply.read() or b"null")
    finally:
        conn.close()


def stand_in_program_env(bin_dir, name, script):
    """Writes the executable `script` as `bin_dir`/`name` and returns the
    environment (for Service.start's extra_env) that finds it first on PATH,
    as the service looks up the programs it runs."""
    program = os.path.join(bin_dir, name)
    with open(program, "w") as f:
        f.write(script)
    os.chmod(program, stat.S_IRWXU)
    return {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}


class Service:
    """One run of the service with DISCSHELF_PLATFORM_ROOT=<platform_root>,
    the layout below it made first, and the main database in its var folder.
    Standard output and error go to files in `logs_dir`."""

    LAYOUT = ("kvbapp/run/mnt/home", "kvbapp/media", "kvbapp/var", "kvbapp/run/certs",
              "kvbapp/run/sys")

    def __init__(self, platform_root, logs_dir):
        self.root = platform_root
        for folder in self.LAYOUT:
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        self.port = free_port()
        self.stdout_path = os.path.join(logs_dir, "service.stdout")
        self.stderr_path = os.path.join(logs_dir, "service.stderr")
        self.process = None

    @property
    def home_root(self):
        return os.path.join(self.root, "kvbapp/run/mnt/home")

    @property
    def db_path(self):
        return os.path.join(self.root, "kvbapp/var/discshelf.db")

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self, cwd=None, timeout=30, extra_env=None):
        """Starts the program (in `cwd`, with the variables of `extra_env`
        added to the environment) and waits until its port answers."""
        env = dict(os.environ)
        for name in ("DISCSHELF_RULEBOOK_DIR", "DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS",
                     "KVBAPP_API_GATEWAY_ADDRESS"):
            env.pop(name, None)
        env["DISCSHELF_PLATFORM_ROOT"] = self.root
        env["DISCSHELF_LISTEN_ADDR"] = "127.0.0.1:%d" % self.port
        env.update(extra_env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [os.path.abspath(service_binary()), "-db", self.db_path],
                cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the service ended with status %d:\n%s" %
                                   (self.process.returncode, self.stderr()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("the service did not listen within %d s" % timeout)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_stderr(self, needle, timeout=10):
        """Polls until `needle` is on standard error; returns whether it came."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.stderr():
                return True
            time.sleep(0.02)
        return False


class TempService:
    """A Service on a fresh temporary directory, for `with` blocks: the
    platform root is <tmp>/local (the layout scripts/run-local.sh makes in
    a clone) and the directory is removed afterwards."""

    def __init__(self, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix="discshelf-test-")
        self.service = Service(os.path.join(self.dir, "local"), self.dir)
        self.extra_env = extra_env

    def __enter__(self):
        try:
            self.service.start(cwd=self.dir, extra_env=self.extra_env)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self.service

    def __exit__(self, *exc):
        self.service.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False
