#!/usr/bin/env python3
# bench/idle.py - holds idle connections to a server for bench/compare.sh.
#   idle.py PORT COUNT
# Opens COUNT connections to 127.0.0.1:PORT that send nothing, prints "open N" when they
# are open and holds them until its standard input ends (or it is killed); then prints
# how many the server had closed meanwhile ("closed N").
import selectors
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect(("127.0.0.1", port))
        except OSError as e:
            print(f"connect failed after {len(socks)}: {e}", file=sys.stderr)
            s.close()
            break
        s.setblocking(False)
        socks.append(s)
    print(f"open {len(socks)}", flush=True)
    sys.stdin.read()
    sel = selectors.DefaultSelector()
    closed = 0
    for s in socks:
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    sel.close()
    print(f"closed {closed}", flush=True)


if __name__ == "__main__":
    main()
