#!/usr/bin/env python3
"""Reads and changes a test bucket with boto3, independently of our own code.

    s3util.py <endpoint> <bucket> mb
    s3util.py <endpoint> <bucket> ls [prefix]        one "key<TAB>size" line per object
    s3util.py <endpoint> <bucket> starts [prefix]    one "key<TAB>hex of the first 16 bytes" line per object
    s3util.py <endpoint> <bucket> get <key> <file>
    s3util.py <endpoint> <bucket> put <key> <file>
    s3util.py <endpoint> <bucket> rm <key>

    s3util.py serve <endpoint> <address file>

serve answers the same commands over HTTP on 127.0.0.1, at a port the
system picks, with one boto3 client for all of them: a test program pays for
starting Python and boto3 once, not at every look at its bucket. Once it
listens it writes "http://127.0.0.1:<port>" into the address file (a new
file put in place in one step). A request is a POST whose query
names the bucket, the verb and its arguments, each in an "a" field, in that
order. The look reads and writes no file of its own: "get <key>" answers the
object's bytes, and "put <key>" stores the request's body. The answer is 200
with what the command gives, 400 for a request it cannot take and 500 for a
failure of the store, both with the reason as text. Requests are served side
by side; it runs until it is ended.

Credentials come from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY when set
(moto's default mode accepts any).
"""
import http.server
import os
import sys
import urllib.parse

import boto3
import botocore.config


def client(endpoint, connections=10):
    return boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                        aws_access_key_id=os.environ.get("AWS_ACCESS_KEY_ID", "test"),
                        aws_secret_access_key=os.environ.get("AWS_SECRET_ACCESS_KEY", "test"),
                        config=botocore.config.Config(max_pool_connections=connections))


class Usage(Exception):
    pass


def argument(verb, args, i):
    if i >= len(args):
        raise Usage("%s needs more arguments" % verb)
    return args[i]


def listing(s3, bucket, verb, prefix):
    """The lines of "ls" or "starts" as text."""
    lines = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for obj in page.get("Contents", []):
            if verb == "ls":
                lines.append("%s\t%d\n" % (obj["Key"], obj["Size"]))
                continue
            start = b""
            if obj["Size"] > 0:
                start = s3.get_object(Bucket=bucket, Key=obj["Key"],
                                      Range="bytes=0-15")["Body"].read()
            lines.append("%s\t%s\n" % (obj["Key"], start.hex()))
    return "".join(lines)


def command(s3, bucket, verb, args, body=None):
    """Runs one verb against the bucket and returns what it gives as bytes.
    With body None (the command line) get and put take a file; otherwise
    get answers the object's bytes and put stores the body."""
    if verb == "mb":
        s3.create_bucket(Bucket=bucket)
    elif verb in ("ls", "starts"):
        return listing(s3, bucket, verb, args[0] if args else "").encode("utf-8", "surrogateescape")
    elif verb == "get":
        data = s3.get_object(Bucket=bucket, Key=argument(verb, args, 0))["Body"].read()
        if body is not None:
            return data
        with open(argument(verb, args, 1), "wb") as f:
            f.write(data)
    elif verb == "put":
        key = argument(verb, args, 0)
        if body is None:
            with open(argument(verb, args, 1), "rb") as f:
                body = f.read()
        s3.put_object(Bucket=bucket, Key=key, Body=body)
    elif verb == "rm":
        s3.delete_object(Bucket=bucket, Key=argument(verb, args, 0))
    else:
        raise Usage("unknown verb %r" % verb)
    return b""


def serve(endpoint, address_file):
    # Low-level boto3 clients may be shared by threads; the test programs of
    # a parallel run look at once.
    s3 = client(endpoint, connections=64)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, data):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def refuse(self, status, text):
            self.answer(status, text.encode("utf-8", "replace") + b"\n")

        def do_POST(self):
            try:
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                query = urllib.parse.urlsplit(self.path).query
                form = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=True,
                                              errors="surrogateescape")
                fields = [value for name, value in form if name == "a"]
                if len(fields) < 2 or len(fields) != len(form):
                    raise Usage("a request names a bucket and a verb in \"a\" fields")
                data = command(s3, fields[0], fields[1], fields[2:], body)
            except (ValueError, Usage) as e:
                self.refuse(400, "%s\n%s" % (e, __doc__))
                return
            except Exception as e:  # the store's answer
                self.refuse(500, "%s: %s" % (type(e).__name__, e))
                return
            self.answer(200, data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    temp = "%s.%d" % (address_file, os.getpid())
    with open(temp, "w") as f:
        f.write("http://127.0.0.1:%d\n" % server.server_address[1])
    os.replace(temp, address_file)
    server.serve_forever()


def main(argv):
    if len(argv) == 4 and argv[1] == "serve":
        serve(argv[2], argv[3])
        return
    if len(argv) < 4:
        sys.exit(__doc__)
    try:
        sys.stdout.buffer.write(command(client(argv[1]), argv[2], argv[3], argv[4:]))
    except Usage as e:
        sys.exit("%s\n%s" % (e, __doc__))


if __name__ == "__main__":
    main(sys.argv)
