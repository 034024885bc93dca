"""A step client for the browser tests: connects to the URL given, then reads commands from stdin.

Each stdin line is either a JSON text, sent as one WebSocket text message ("sent" is printed once it
went out), or "close", which closes the connection normally. Prints "connected" once connected and
"closed" at the end. Pings are answered by the websockets library while it waits for commands.
"""

import asyncio
import sys

import websockets


async def main(url):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    async with websockets.connect(url, open_timeout=10, close_timeout=2) as ws:
        print("connected", flush=True)
        while True:
            line = (await reader.readline()).decode()
            if not line or line.strip() == "close":
                break
            await ws.send(line.rstrip("\n"))
            print("sent", flush=True)
    print("closed", flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
