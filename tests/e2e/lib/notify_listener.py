# Plays the service manager's notification socket: binds an AF_UNIX datagram
# socket at argv[1], prints "listening", then each datagram as one JSON line.
import json
import socket
import sys

s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("listening", flush=True)
while True:
    data = s.recv(65536)
    print(json.dumps(data.decode("utf-8", "replace")), flush=True)
