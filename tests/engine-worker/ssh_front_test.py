"""The worker's SSH front through vs-engine-harness, with real SSH clients.

The engine is the scriptable test engine as a line shell: "connect" greets with the banner, a
command answers "ran <command>" with one "command" event, "exit" closes and "spin" runs into the
call time limit. Its "auth" call accepts only the persona's password.
"""
import base64
import hashlib
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import paramiko

HARNESS = os.environ["VS_HARNESS"]
ENGINE = os.environ["VS_TEST_ENGINE"]
PASSWORD = "secret"
CIPHERS = "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com"
MACS = ("hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha1-etm@openssh.com,hmac-sha2-256,"
        "hmac-sha2-512,hmac-sha1")
SSH_OPTIONS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
               "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password"]


class Harness:
    """One harness on a free loopback port; its output lines are collected per session."""

    def __init__(self, key, limits=None):
        persona = {"test": "shell", "password": PASSWORD, "banner": "Welcome\n"}
        cmd = [HARNESS, "-engine", ENGINE, "-transport", "ssh", "-ssh-key", key, "-persona", json.dumps(persona)]
        if limits:
            cmd += ["-limits", json.dumps(limits)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.port = int(json.loads(self.proc.stdout.readline())["listening"].rsplit(":", 1)[1])
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.sessions = {}

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def session_end(self, timeout=20):
        """The next session to end: its events, its "closed" reply and the worker's exit."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            s = self.sessions.setdefault(line["session"], {"events": []})
            if "event" in line:
                s["events"].append(line["event"])
            for key in ("closed", "exit", "failure"):
                if key in line:
                    s[key] = line[key]
            if "exit" in line:
                return s

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def public_key(key_file):
    der = subprocess.run(["openssl", "pkey", "-in", key_file, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    raw = der[-32:]
    blob = b"\0\0\0\x0bssh-ed25519" + len(raw).to_bytes(4, "big") + raw
    return base64.b64encode(blob).decode()


def connect(port, password=PASSWORD):
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=10)
    t.auth_password("root", password)
    return t


def close_quietly(t, channels):
    """Closes the connection once the server has closed the channels, so that nothing is left
    unread: a reset from the client makes the harness, like the service, kill the worker."""
    deadline = time.monotonic() + 10
    while not all(ch.closed for ch in channels) and time.monotonic() < deadline:
        time.sleep(0.01)
    t.close()


def read_until(ch, text, timeout=10):
    got = b""
    deadline = time.monotonic() + timeout
    ch.settimeout(1)
    while text.encode() not in got:
        if time.monotonic() > deadline:
            raise AssertionError(f"{text!r} not in {got!r}")
        try:
            chunk = ch.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            raise AssertionError(f"channel closed before {text!r}; got {got!r}")
        got += chunk
    return got.decode()


class SSHFront(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.key = os.path.join(cls.work.name, "ssh-key")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", cls.key], check=True,
                       capture_output=True)
        cls.client_key = os.path.join(cls.work.name, "client-key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", cls.client_key], check=True)
        cls.h = Harness(cls.key, limits={"callTimeoutMs": 500})

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.work.cleanup()

    def test_banner_and_host_key(self):
        with socket.create_connection(("127.0.0.1", self.h.port)) as s:
            s.settimeout(10)
            self.assertEqual(s.recv(64), b"SSH-2.0-OpenSSH_8.4\r\n")
        self.h.session_end()
        want = public_key(self.key)
        scans = []
        for harness in (self.h, Harness(self.key)):
            out = subprocess.run(["ssh-keyscan", "-t", "ed25519", "-p", str(harness.port), "127.0.0.1"],
                                 capture_output=True, text=True, timeout=30).stdout
            harness.session_end()
            scans.append(out.split())
            if harness is not self.h:
                harness.stop()
        for fields in scans:
            self.assertEqual(fields[1:], ["ssh-ed25519", want])
        nmap = subprocess.run(["nmap", "-sV", "-Pn", "-p", str(self.h.port), "127.0.0.1"], capture_output=True,
                              text=True, timeout=120).stdout
        self.assertIn("OpenSSH 8.4", nmap)
        # nmap opens several connections; let them all end.
        while True:
            try:
                self.h.session_end(timeout=3)
            except queue.Empty:
                break

    def test_offered_algorithms(self):
        # The lists of the imitated version, well formed, as the real client reads them.
        want = {
            "KEX algorithms": "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
                              "ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
                              "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,kex-strict-s-v00@openssh.com",
            "host key algorithms": "ssh-ed25519",
            "ciphers ctos": CIPHERS, "ciphers stoc": CIPHERS, "MACs ctos": MACS, "MACs stoc": MACS,
            "compression ctos": "none,zlib@openssh.com", "compression stoc": "none,zlib@openssh.com",
        }
        r = subprocess.run(["sshpass", "-p", PASSWORD, "ssh", "-vvv", "-p", str(self.h.port), *SSH_OPTIONS,
                            "root@127.0.0.1", "id"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        debug = r.stderr.split("peer server KEXINIT proposal\n", 1)[1].splitlines()
        offered = dict(line.removeprefix("debug2: ").split(": ", 1) for line in debug[:len(want)])
        self.assertEqual(offered, want)
        self.h.session_end()
        # nmap reads the same lists, and its own key exchange (group14, hmac-sha1) shows the key;
        # the service scan names the port ssh, so that the ssh scripts run on it.
        nmap = subprocess.run(["nmap", "-sV", "-Pn", "-p", str(self.h.port), "--script", "ssh2-enum-algos,ssh-hostkey",
                               "127.0.0.1"], capture_output=True, text=True, timeout=120).stdout
        fingerprint = hashlib.md5(base64.b64decode(public_key(self.key))).hexdigest()
        self.assertIn(f"|_  256 {fingerprint} (ED25519)", nmap)
        self.assertIn("|   encryption_algorithms: (6)\n" + "".join(f"|       {c}\n" for c in CIPHERS.split(",")) +
                      "|   mac_algorithms: (6)\n", nmap)
        while True:
            try:
                self.h.session_end(timeout=3)
            except queue.Empty:
                break

    def test_exec_with_the_real_client(self):
        r = subprocess.run(["sshpass", "-p", PASSWORD, "ssh", "-p", str(self.h.port), *SSH_OPTIONS,
                            "root@127.0.0.1", "uname -a"], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, "ran uname -a\n"), r.stderr)
        s = self.h.session_end()
        self.assertEqual([e["kind"] for e in s["events"]], ["authentication", "command"])
        self.assertEqual(s["events"][0]["evidence"], "username=root password=secret")
        self.assertEqual(s["events"][1]["evidence"], "uname -a")
        self.assertEqual((s["closed"], s["exit"]), ({}, "exit status 0"))

    def test_sign_in_attempts(self):
        t = paramiko.Transport(("127.0.0.1", self.h.port))
        t.start_client(timeout=10)
        # Public keys are not taken, and an oversized password is refused before the engine
        # sees it; both count as attempts.
        with self.assertRaises(paramiko.AuthenticationException):
            t.auth_publickey("root", paramiko.Ed25519Key.from_private_key_file(self.client_key))
        with self.assertRaises(paramiko.AuthenticationException):
            t.auth_password("root", "x" * 1025)
        for guess in ("a", "b"):
            with self.assertRaises(paramiko.AuthenticationException):
                t.auth_password("root", guess)
        # The fifth failure ends the connection: the sixth attempt finds it gone.
        with self.assertRaises(paramiko.SSHException):
            t.auth_password("root", "c")
        with self.assertRaises(paramiko.SSHException):
            t.auth_password("root", PASSWORD)
        t.close()
        s = self.h.session_end()
        self.assertEqual([e["evidence"] for e in s["events"]],
                         [f"username=root password={p}" for p in "abc"])
        self.assertEqual(s["closed"], {"error": "ssh: too many authentication failures"})
        self.assertEqual(s["exit"], "exit status 1")

    def test_gssapi_sign_in_is_refused_as_usual(self):
        # A request for GSSAPI sign-in (Kerberos 5) gets the ordinary failure that names the
        # password method, and the connection goes on to a password sign-in.
        t = paramiko.Transport(("127.0.0.1", self.h.port))
        t.start_client(timeout=10)
        with self.assertRaises(paramiko.BadAuthenticationType) as listed:
            t.auth_none("root")
        self.assertEqual(listed.exception.allowed_types, ["password"])
        answered = threading.Event()
        t.auth_handler.auth_event = answered
        t.auth_handler.auth_method = "gssapi-with-mic"
        m = paramiko.Message()
        m.add_byte(paramiko.common.cMSG_USERAUTH_REQUEST)
        for field in ("root", "ssh-connection", "gssapi-with-mic"):
            m.add_string(field)
        m.add_int(1)
        m.add_string(b"\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")
        t._send_message(m)
        self.assertTrue(answered.wait(10), "no answer to the GSSAPI request")
        self.assertFalse(t.is_authenticated())
        self.assertIsInstance(t.saved_exception, paramiko.BadAuthenticationType)
        self.assertEqual(t.saved_exception.allowed_types, ["password"])
        t.saved_exception = None
        t.auth_password("root", PASSWORD)
        self.assertTrue(t.is_authenticated())
        t.close()
        s = self.h.session_end()
        self.assertEqual([e["evidence"] for e in s["events"]], ["username=root password=secret"])

    def test_terminal_editing_history_and_window_changes(self):
        t = connect(self.h.port)
        ch = t.open_session()
        ch.get_pty(term="xterm", width=0, height=0)
        ch.invoke_shell()
        self.assertEqual(read_until(ch, "# "), "Welcome\r\n# ")
        ch.send("ab\x7fc\r")
        self.assertIn("ran ac\r\n# ", read_until(ch, "ran ac\r\n# "))
        ch.send("\x1b[A\r")  # the last line again
        self.assertIn("ran ac\r\n# ", read_until(ch, "ran ac\r\n# "))
        # At 30 columns the 28th typed character fills the row after the prompt, and the editor
        # moves to the next row.
        ch.resize_pty(width=30, height=10)
        ch.send("x" * 30)
        self.assertIn("x" * 28 + "\r\n" + "xx", read_until(ch, "x" * 28 + "\r\nxx"))
        ch.send("\x15exit\r")  # Ctrl-U drops the line
        self.assertEqual(ch.recv_exit_status(), 0)
        close_quietly(t, [ch])
        s = self.h.session_end()
        self.assertEqual([e["evidence"] for e in s["events"] if e["kind"] == "command"], ["ac", "ac"])
        self.assertEqual(s["closed"], {})

    def test_shell_without_terminal_and_channel_limits(self):
        t = connect(self.h.port)
        channels = [t.open_session() for _ in range(3)]
        # A fourth channel of any type counts: a forwarding channel is refused, and so is the
        # fifth channel, a session one. libssh refuses both as administratively prohibited.
        with self.assertRaises(paramiko.ChannelException) as refused:
            t.open_channel("direct-tcpip", ("10.0.0.1", 80), ("127.0.0.1", 1234))
        self.assertEqual(refused.exception.code, 1)
        with self.assertRaises(paramiko.ChannelException) as refused:
            t.open_session()
        self.assertEqual(refused.exception.code, 1)
        # Three channels at once: a line shell, an exec and a terminal.
        shell, exe, term = channels
        shell.invoke_shell()
        exe.exec_command("id")
        term.get_pty()
        term.invoke_shell()
        self.assertEqual(read_until(shell, "# "), "Welcome\r\n# ")
        shell.send("id\n\nwhoami\n")
        self.assertIn("ran whoami\r\n# ", read_until(shell, "ran whoami\r\n# "))
        self.assertEqual(exe.makefile().read(), b"ran id\n")
        self.assertEqual(exe.recv_exit_status(), 0)
        read_until(term, "# ")
        shell.send("exit\n")
        self.assertEqual(shell.recv_exit_status(), 0)
        # A 4096-byte line ends the interactive loop with one event.
        term.send("y" * 4096)
        self.assertEqual(term.recv_exit_status(), 0)
        close_quietly(t, channels)
        s = self.h.session_end()
        self.assertIn({"kind": "protocol-error", "summary": "Interactive SSH input exceeded the session limit",
                       "evidence": "Line exceeds 4095 input bytes", "severity": "info"}, s["events"])
        self.assertEqual(sorted(e["evidence"] for e in s["events"] if e["kind"] == "command"),
                         ["id", "id", "whoami"])
        self.assertEqual(s.get("closed"), {}, s)

    def test_channel_requests_and_line_counts(self):
        t = connect(self.h.port)
        # paramiko closes a channel whose request failed.
        with self.assertRaises(paramiko.SSHException):
            t.open_session().exec_command("x" * 4096)
        exe = t.open_session()
        exe.exec_command("x" * 4095)
        self.assertEqual(exe.makefile().read(), b"ran " + b"x" * 4095 + b"\n")
        # A 5 x 5 terminal is 20 columns wide: the prompt and 18 characters fill a row.
        term = t.open_session()
        term.get_pty(width=5, height=5)
        term.invoke_shell()
        read_until(term, "# ")
        term.send("z" * 19)
        self.assertIn("z" * 18 + "\r\nz", read_until(term, "z" * 18 + "\r\nz"))
        # Without a terminal, empty lines count towards the 120: the 120th line is the last.
        shell = t.open_session()
        shell.invoke_shell()
        shell.send("\n" * 119 + "id\nwhoami\n")
        self.assertEqual(shell.recv_exit_status(), 0)
        self.assertTrue(shell.makefile().read().endswith(b"ran id\r\n# "))
        close_quietly(t, [exe, shell])
        s = self.h.session_end()
        self.assertEqual([e["evidence"] for e in s["events"] if e["kind"] == "command"], ["x" * 4095, "id"])

    def test_line_shell_line_limit(self):
        t = connect(self.h.port)
        with self.assertRaises(paramiko.SSHException):
            t.open_session().get_pty(term="x" * 129)
        shell = t.open_session()
        shell.invoke_shell()
        # 4095 bytes with CR LF is a line; 4096 bytes before the line feed end the scan.
        shell.send("y" * 4095 + "\r\n" + "z" * 4096 + "\n" + "id\n")
        self.assertEqual(shell.recv_exit_status(), 0)
        close_quietly(t, [shell])
        s = self.h.session_end()
        self.assertEqual([e["evidence"] for e in s["events"] if e["kind"] == "command"], ["y" * 4095])

    def test_disconnect_in_the_middle_of_a_command(self):
        t = connect(self.h.port)
        ch = t.open_session()
        ch.get_pty()
        ch.invoke_shell()
        read_until(ch, "# ")
        ch.send("spin\r")
        read_until(ch, "spin\r\n")
        t.close()
        s = self.h.session_end()
        self.assertEqual((s["closed"], s["exit"]), ({}, "exit status 0"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
