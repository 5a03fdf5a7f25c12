#!/usr/bin/env python3
"""Reads and changes a test bucket with boto3, independently of our own code.

    s3util.py <endpoint> <bucket> mb
    s3util.py <endpoint> <bucket> ls [prefix]        one "key<TAB>size" line per object
    s3util.py <endpoint> <bucket> starts [prefix]    one "key<TAB>hex of the first 16 bytes" line per object
    s3util.py <endpoint> <bucket> get <key> <file>
    s3util.py <endpoint> <bucket> put <key> <file>
    s3util.py <endpoint> <bucket> rm <key>

Credentials come from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY when set
(moto's default mode accepts any).
"""
import os
import sys

import boto3


def client(endpoint):
    return boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                        aws_access_key_id=os.environ.get("AWS_ACCESS_KEY_ID", "test"),
                        aws_secret_access_key=os.environ.get("AWS_SECRET_ACCESS_KEY", "test"))


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    endpoint, bucket, verb = argv[1], argv[2], argv[3]
    s3 = client(endpoint)
    if verb == "mb":
        s3.create_bucket(Bucket=bucket)
    elif verb == "ls":
        prefix = argv[4] if len(argv) > 4 else ""
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
            for obj in page.get("Contents", []):
                print("%s\t%d" % (obj["Key"], obj["Size"]))
    elif verb == "starts":
        prefix = argv[4] if len(argv) > 4 else ""
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
            for obj in page.get("Contents", []):
                start = b""
                if obj["Size"] > 0:
                    start = s3.get_object(Bucket=bucket, Key=obj["Key"],
                                          Range="bytes=0-15")["Body"].read()
                print("%s\t%s" % (obj["Key"], start.hex()))
    elif verb == "get":
        body = s3.get_object(Bucket=bucket, Key=argv[4])["Body"].read()
        with open(argv[5], "wb") as f:
            f.write(body)
    elif verb == "put":
        with open(argv[5], "rb") as f:
            s3.put_object(Bucket=bucket, Key=argv[4], Body=f.read())
    elif verb == "rm":
        s3.delete_object(Bucket=bucket, Key=argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
