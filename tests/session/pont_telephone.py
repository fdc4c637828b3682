#!/usr/bin/python3
"""Carries a Windows test's lines to the native test phone and back: a
program under wine cannot hold a native child's pipes, so it reaches the
phone over loopback TCP instead.

Usage: pont_telephone.py PORT_FILE

Listens on 127.0.0.1 (a port the system picks, written to PORT_FILE), takes
one connection, reads its first line as the phone's arguments (a JSON list
of strings), starts tools/test_phone.py with them, then hands every further
line to the phone's input and every line the phone prints back to the
connection, until either side closes. Exit status: the phone's."""
import json
import os
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
PHONE = os.path.join(HERE, "..", "..", "tools", "test_phone.py")


def main():
    port_file = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(180)  # a cold wine start takes its time
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    try:
        conn, _ = server.accept()
    except socket.timeout:
        print("pont: nobody connected", file=sys.stderr)
        return 1
    server.close()
    reader = conn.makefile("rb")
    first = reader.readline()
    args = json.loads(first or b"[]")
    if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
        print("pont: the first line is not a list of arguments", file=sys.stderr)
        return 1
    phone = subprocess.Popen(["/usr/bin/python3", PHONE] + args, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)

    def back():
        for line in phone.stdout:
            try:
                conn.sendall(line)
            except OSError:
                break

    t = threading.Thread(target=back, daemon=True)
    t.start()
    for line in reader:
        try:
            phone.stdin.write(line)
            phone.stdin.flush()
        except BrokenPipeError:
            break
    try:
        phone.stdin.close()
    except BrokenPipeError:
        pass
    try:
        rc = phone.wait(10)
    except subprocess.TimeoutExpired:
        phone.kill()
        rc = phone.wait()
    t.join(5)
    conn.close()
    return rc


if __name__ == "__main__":
    sys.exit(main())
