# Opens COUNT connections to 127.0.0.1:PORT, sends nothing, prints how many opened and holds
# them SECONDS:  hold_connections.py PORT COUNT SECONDS
import socket
import sys
import time

port, count, seconds = (int(arg) for arg in sys.argv[1:4])
held = []
for _ in range(count):
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=2))
    except OSError:
        pass
print(len(held), flush=True)
time.sleep(seconds)
