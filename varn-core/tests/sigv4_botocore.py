#!/usr/bin/env python3
"""Signs S3 requests with botocore's own Signature V4 signers at a fixed time,
so that the tests can compare our signer with AWS's byte for byte.

Reads a JSON list of cases on standard input and prints a JSON list of results.
Each case:
    kind       "header" (S3SigV4Auth) or "query" (S3SigV4QueryAuth, a GET link)
    endpoint   scheme://host[:port], no trailing "/"
    bucket, key
    method     header kind only
    params     header kind only: [[name, value], ...] in the order to send
    body_hex   header kind only: the body as hexadecimal
    region, access_key, secret_key
    timestamp  "YYYYMMDDTHHMMSSZ"
    expires    query kind only: the lifetime in seconds
Results:
    header kind: {"url": ..., "host": ..., "x-amz-date": ...,
                  "x-amz-content-sha256": ..., "authorization": ...}
    query kind:  {"url": ...}

The address is built the way botocore's own S3 client builds a path-style
address: the bucket encoded with "/" encoded, the key with "/" kept.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode, percent_encode_sequence


def fixed_clock(timestamp):
    when = datetime.datetime.strptime(timestamp, "%Y%m%dT%H%M%SZ")
    return lambda *args, **kwargs: when


def object_url(case, always_key):
    url = case["endpoint"] + "/" + percent_encode(case["bucket"])
    if case["key"] or always_key:
        url += "/" + percent_encode(case["key"], safe="/~")
    return url


def sign(case):
    botocore.auth.get_current_datetime = fixed_clock(case["timestamp"])
    creds = Credentials(case["access_key"], case["secret_key"])
    if case["kind"] == "query":
        request = AWSRequest(method="GET", url=object_url(case, True))
        signer = botocore.auth.S3SigV4QueryAuth(creds, "s3", case["region"],
                                                expires=case["expires"])
        signer.add_auth(request)
        return {"url": request.url}

    params = [tuple(p) for p in case.get("params", [])]
    url = object_url(case, False)
    body = bytes.fromhex(case.get("body_hex", ""))
    request = AWSRequest(method=case["method"], url=url, data=body or None,
                         params=dict(params))
    botocore.auth.S3SigV4Auth(creds, "s3", case["region"]).add_auth(request)
    if params:
        url += "?" + percent_encode_sequence(params)
    return {
        "url": url,
        "host": botocore.auth._host_from_url(url),
        "x-amz-date": request.headers["X-Amz-Date"],
        "x-amz-content-sha256": request.headers["X-Amz-Content-SHA256"],
        "authorization": request.headers["Authorization"],
    }


def main():
    cases = json.load(sys.stdin)
    json.dump([sign(c) for c in cases], sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
