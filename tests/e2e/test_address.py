"""The listening address: chosen from the real interfaces of a private network namespace."""

import asyncio
import json
import subprocess
import unittest

import websockets

from harness import TarnwickTestCase, run, send_steps, step

BRIDGE_URL = "ws://127.0.0.1:31876/bridge"
BRIDGE_ORIGIN = "http://127.0.0.1:31876"


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def add_interface(name, *addresses):
    """A veth pair of this namespace: `name` with the addresses (in this order), up."""
    ip("link", "add", name, "type", "veth", "peer", "name", name + "p")
    for address in addresses:
        ip("addr", "add", address + "/24", "dev", name)
    ip("link", "set", name, "up")
    ip("link", "set", name + "p", "up")


def remove_interface(name):
    subprocess.run(["ip", "link", "del", name], check=False, stderr=subprocess.DEVNULL)


async def bridge_call(name, *args):
    async with websockets.connect(BRIDGE_URL, origin=BRIDGE_ORIGIN) as ws:
        await ws.send(json.dumps({"call": 1, "name": name, "args": list(args)}))
        while True:
            reply = json.loads(await ws.recv())
            if reply.get("return") == 1:
                return reply


class ListeningAddress(TarnwickTestCase):

    def test_connection_info_follows_the_interfaces(self):
        cases = [
            # (interfaces in creation order, the connection information)
            ([("lan0", ["169.254.3.4", "172.16.0.5"]), ("lan1", ["192.168.0.7"])],
             '{"host": "192.168.0.7", "port": 3255}'),
            ([("lan0", ["10.100.0.2"]), ("lan1", ["10.10.5.5"])],
             '{"host": "10.10.5.5", "port": 3255}'),
            ([("lan0", ["200.200.0.1"]), ("lan1", ["192.168.0.2"])],
             '{"host": "200.200.0.1", "port": 3255}'),
            ([], '{"host": null, "port": 3255}'),
        ]
        for interfaces, expected in cases:
            with self.subTest(interfaces=interfaces):
                for name, addresses in interfaces:
                    add_interface(name, *addresses)
                    self.addCleanup(remove_interface, name)
                app = self.tarnwick().start()
                app.wait_port(31876)
                reply = run(bridge_call("getConnectionInfo"))
                self.assertEqual({"return": 1, "value": expected}, reply)
                self.assertEqual(0, app.terminate())
                for name, _ in interfaces:
                    remove_interface(name)

    def test_step_server_listens_on_the_chosen_address_only(self):
        add_interface("lan0", "192.168.9.20")
        self.addCleanup(remove_interface, "lan0")
        app = self.tarnwick().start()
        app.wait_port(3255, host="192.168.9.20")
        run(send_steps([step(4)], url="ws://192.168.9.20:3255"))
        app.wait_for(lambda t: "KEY_DOWN(4) succeeded" in t)
        with self.assertRaises(OSError):
            run(send_steps([step(5)]))  # 127.0.0.1 is not the listening address
        self.assertEqual(0, app.terminate())


if __name__ == "__main__":
    unittest.main()
