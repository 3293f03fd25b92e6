#!/usr/bin/env python3
"""An asyncio sink for e2e_scale_bench: reads BYTES bytes from each connection,
answers with their SHA-256 in hex and a line feed, then waits for the peer's
close. Listens on 127.0.0.1 with asyncio's own listen queue and prints its port.

    digest_sink.py BYTES
"""
import asyncio
import hashlib
import sys


async def main(total: int) -> None:
    async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        digest = hashlib.sha256()
        left = total
        try:
            while left > 0:
                piece = await reader.read(min(left, 1 << 16))
                if not piece:
                    break
                digest.update(piece)
                left -= len(piece)
            if left == 0:
                writer.write(digest.hexdigest().encode() + b"\n")
                await writer.drain()
                await reader.read()
        except ConnectionError:
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
