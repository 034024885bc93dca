"""A step client for the step server's unit tests, built on the websockets package (run it with
Debian's /usr/bin/python3).

    wsserver_client.py URI [--hold SECONDS] MESSAGE...

MESSAGE is t:HEX for a text message or b:HEX for a binary one (the bytes in hexadecimal). The
client sends the messages in order, stays connected for SECONDS (answering the server's pings, as
the package does by itself), closes normally and prints "closed CODE" with the close code that
ended the connection.
"""

import asyncio
import sys

import websockets


async def main(uri, hold, messages):
    async with websockets.connect(uri, ping_interval=None, max_size=None) as ws:
        for kind, data in messages:
            await ws.send(data.decode() if kind == "t" else data)
        await asyncio.sleep(hold)
    print("closed", ws.close_code, flush=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    uri = args.pop(0)
    hold = 0.0
    if args and args[0] == "--hold":
        hold = float(args[1])
        args = args[2:]
    asyncio.run(main(uri, hold, [(a[0], bytes.fromhex(a[2:])) for a in args]))
