"""The reference step server for the ingest comparison: Debian's python3-websockets (asyncio)
taking step messages and parsing each with json.loads, as a server in another stack would.

    /usr/bin/python3 bench/reference_server.py TOTAL

Listens on 127.0.0.1 (a free port, printed as "port N" on stdout) and sends "done" on the first
connection once it has parsed TOTAL messages; ends after that.
"""

import asyncio
import json
import sys

import websockets


async def main(total):
    state = {"count": 0, "first": None}
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        if state["first"] is None:
            state["first"] = ws
        try:
            async for message in ws:
                json.loads(message)
                state["count"] += 1
                if state["count"] == total:
                    await state["first"].send("done")
                    done.set_result(None)
        except websockets.ConnectionClosed:
            pass
        await done

    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None) as server:
        print("port", server.sockets[0].getsockname()[1], flush=True)
        await done
        await asyncio.sleep(0.2)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
