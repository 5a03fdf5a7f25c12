"""The served API description: valid YAML in OpenAPI 3.0.3 form, CR LF line
ends, one operation for every route of the server and no other, and every
reference resolving."""
import re
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

import yaml

from quillbeckd_process import fetch, running_server

PROGRAM = sys.argv.pop(1)

METHODS = ("get", "put", "post", "delete", "patch", "head", "options")

NO_TOKEN = {
    ("GET", "/"), ("POST", "/api/access-requests"), ("POST", "/api/invites/redeem"),
    ("GET", "/api/sso/status"), ("GET", "/api/sso/start"), ("GET", "/api/sso/callback"),
    ("POST", "/api/sso/confirm"), ("POST", "/api/sso/handoff"), ("GET", "/api/version"), ("GET", "/api/openapi.yaml"),
    ("GET", "/api/docs"),
}


class OpenApiDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with running_server(PROGRAM, "--rate-limit", "off") as base:
            cls.status, cls.headers, cls.raw = fetch(base + "/api/openapi.yaml")
        cls.text = cls.raw.decode("utf-8")
        cls.doc = yaml.safe_load(cls.text)
        routes = subprocess.run([PROGRAM, "--dump-routes"], capture_output=True, text=True,
                                check=True).stdout.splitlines()
        cls.routes = [tuple(line.split(" ", 1)) for line in routes]

    def operations(self):
        for path, item in self.doc["paths"].items():
            for method, op in item.items():
                if method in METHODS:
                    yield method.upper(), path, op

    def test_served_as_text_without_a_token(self):
        self.assertEqual(self.status, 200)
        self.assertTrue(self.headers["Content-Type"].startswith("text/plain"))

    def test_every_line_ends_with_cr_lf(self):
        self.assertTrue(self.text.endswith("\r\n"))
        self.assertEqual(self.text.count("\n"), self.text.count("\r\n"))
        self.assertNotIn("\t", self.text)

    def test_top_level(self):
        self.assertEqual(list(self.doc)[:6],
                         ["openapi", "info", "servers", "security", "paths", "components"])
        self.assertEqual(self.doc["openapi"], "3.0.3")
        self.assertEqual(self.doc["info"]["title"], "Quillbeck Server API")
        self.assertEqual(self.doc["info"]["version"], "0.3.0")
        self.assertEqual(self.doc["security"], [{"bearerAuth": []}])
        self.assertEqual(len(self.doc["servers"]), 1)
        self.assertIn(":8080", self.doc["servers"][0]["url"])
        scheme = self.doc["components"]["securitySchemes"]["bearerAuth"]
        self.assertEqual((scheme["type"], scheme["scheme"]), ("http", "bearer"))

    def test_one_operation_per_route(self):
        ops = [(method, path) for method, path, _ in self.operations()]
        self.assertEqual(len(ops), 66)
        self.assertEqual(len(set(ops)), 66)
        self.assertEqual(set(ops), set(self.routes))

    def test_paths_in_their_order(self):
        paths = list(self.doc["paths"])
        self.assertEqual(paths[:3], ["/", "/api/channels", "/api/channels/{channel}"])
        self.assertEqual(paths[-3:], ["/api/version", "/api/openapi.yaml", "/api/docs"])

    def test_every_operation_has_a_summary_and_responses(self):
        for method, path, op in self.operations():
            with self.subTest(op=f"{method} {path}"):
                self.assertIsInstance(op.get("summary"), str)
                self.assertTrue(op["summary"])
                self.assertTrue(any(code[0] in "23" for code in op["responses"]))
                self.assertNotIn("tags", op)
                self.assertNotIn("operationId", op)

    def test_only_the_public_operations_drop_the_token(self):
        open_ops = {(m, p) for m, p, op in self.operations() if op.get("security") == []}
        self.assertEqual(open_ops, NO_TOKEN)
        for method, path in (("GET", "/api/claim"), ("POST", "/api/claim")):
            op = self.doc["paths"][path][method.lower()]
            self.assertNotIn("security", op)
            self.assertIn("401", op["responses"])

    def test_path_placeholders_are_declared(self):
        for path, item in self.doc["paths"].items():
            names = set(re.findall(r"\{(\w+)\}", path))
            declared = set()
            for source in [item] + [op for m, op in item.items() if m in METHODS]:
                for param in source.get("parameters", []):
                    if "$ref" in param:
                        param = self.resolve(param["$ref"])
                    if param["in"] == "path":
                        declared.add(param["name"])
            self.assertEqual(names, declared, path)

    def resolve(self, ref):
        self.assertTrue(ref.startswith("#/"), ref)
        node = self.doc
        for part in ref[2:].split("/"):
            node = node[part]
        return node

    def test_every_reference_resolves(self):
        refs = set(re.findall(r"\$ref: '([^']+)'", self.text))
        self.assertTrue(refs)
        for ref in refs:
            with self.subTest(ref=ref):
                self.assertIsInstance(self.resolve(ref), dict)

    def test_components(self):
        components = self.doc["components"]
        self.assertEqual(set(components["parameters"]),
                         {"channel", "buildId", "filePath", "userName", "groupName",
                          "ifMatch", "ifNoneMatch", "identityChallenge"})
        self.assertEqual(components["parameters"]["filePath"]["description"],
                         "Relative path inside the build (forward slashes).")
        self.assertEqual(set(components["responses"]),
                         {"Unauthorized", "BadRequest", "NotFound", "Conflict",
                          "PreconditionFailed", "TooManyRequests"})
        self.assertEqual(components["parameters"]["ifMatch"]["in"], "header")
        self.assertEqual(set(components["headers"]), {"ETag"})
        self.assertIn("Retry-After", components["responses"]["TooManyRequests"]["headers"])
        expected = {
            "Error", "ChannelPointer", "LaunchTarget", "ChannelInfo", "ChannelList",
            "ManifestFile", "Manifest", "BuildSummary", "BuildList", "InviteCreated",
            "InviteInfo", "InviteList", "AccessRequest", "AccessRequestList", "Redeemed", "Me",
            "User", "UserList", "Group", "GroupList", "UploadReceipt", "StorageCredentials",
            "StorageInfo", "SsoConfigInput", "SsoMapping", "SsoMappingResponse", "SsoConfig"}
        self.assertEqual(set(components["schemas"]), expected)
        for name, schema in components["schemas"].items():
            with self.subTest(schema=name):
                self.assertEqual(schema["type"], "object")
                self.assertTrue(schema["required"])
                self.assertTrue(set(schema["required"]) <= set(schema["properties"]))

    def test_identity(self):
        """The answers that state the server's identity take the challenge
        that it proves, and name both members."""
        ref = {"$ref": "#/components/parameters/identityChallenge"}
        version = self.doc["paths"]["/api/version"]["get"]
        me = self.doc["paths"]["/api/me"]["get"]
        for op in (version, me):
            self.assertIn(ref, op["parameters"])
        self.assertIn("server_id",
                      version["responses"]["200"]["content"]["application/json"]["schema"]
                      ["properties"])
        for member in ("server_id", "server_proof"):
            self.assertIn(member, self.doc["components"]["schemas"]["Me"]["properties"])
        challenge = self.doc["components"]["parameters"]["identityChallenge"]
        self.assertEqual((challenge["name"], challenge["in"]), ("identity_challenge", "query"))

    def test_versioned_records(self):
        """The writes of the records that carry a version take If-Match, may
        answer 412 and name the new version; the reads name the version."""
        writes = [("post", "/api/users/{name}/role"), ("post", "/api/channels/{channel}/launch"),
                  ("put", "/api/sso/mapping"), ("put", "/api/sso/config")]
        for method, path in writes:
            with self.subTest(op=f"{method} {path}"):
                op = self.doc["paths"][path][method]
                self.assertIn({"$ref": "#/components/parameters/ifMatch"}, op["parameters"])
                self.assertIn("412", op["responses"])
                self.assertIn("ETag", op["responses"]["200"]["headers"])
        for path in ("/api/channels/{channel}", "/api/sso/mapping", "/api/sso/config"):
            with self.subTest(read=path):
                self.assertIn("ETag", self.doc["paths"][path]["get"]["responses"]["200"]["headers"])
        schemas = self.doc["components"]["schemas"]
        for schema in ("User", "ChannelPointer", "SsoMappingResponse", "SsoConfig"):
            with self.subTest(schema=schema):
                self.assertIn("etag", schemas[schema]["properties"])

    def test_records_type_times_and_sizes(self):
        schemas = self.doc["components"]["schemas"]
        self.assertEqual(schemas["Manifest"]["properties"]["total_size"]["format"], "int64")
        self.assertEqual(schemas["Manifest"]["properties"]["created_at"]["format"], "date-time")
        self.assertEqual(schemas["InviteInfo"]["properties"]["expires_at"]["format"],
                         "date-time")
        launch = self.doc["paths"]["/api/channels/{channel}/launch"]["post"]
        body = launch["requestBody"]["content"]["application/json"]["schema"]
        self.assertEqual(body["properties"]["launch_targets"]["maxItems"], 32)
        upload = self.doc["paths"]["/api/builds/{id}/files"]["put"]
        self.assertIn("application/octet-stream", upload["requestBody"]["content"])


def answer_status(base, method, path, headers):
    """The status of one request without a token; the body is not read."""
    request = urllib.request.Request(base + path, method=method, headers=headers,
                                     data=b"" if method in ("POST", "PUT") else None)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status
    except urllib.error.HTTPError as refused:
        return refused.code


class ChargedRoutes(unittest.TestCase):
    """A client that has spent its budget of requests without a token, sent
    every route of --dump-routes: the routes that refuse it with 429 say so
    in the served description, and the sign-in start and confirmation are
    among them while the other public routes are not."""

    CLIENT = {"X-Forwarded-For": "198.51.100.77"}

    @classmethod
    def setUpClass(cls):
        routes = subprocess.run([PROGRAM, "--dump-routes"], capture_output=True, text=True,
                                check=True).stdout.splitlines()
        cls.routes = [tuple(line.split(" ", 1)) for line in routes]
        cls.limited = {}
        with running_server(PROGRAM) as base:
            cls.doc = yaml.safe_load(fetch(base + "/api/openapi.yaml")[2].decode("utf-8"))
            for method, pattern in cls.routes:
                path = (pattern.replace("{channel}", "web").replace("{id}", "b1")
                        .replace("{name}", "someone"))
                # Spend what the budget refilled since the last request; a
                # charged route may still catch a refill, so it gets three
                # tries.
                for _ in range(3):
                    for _ in range(40):
                        if answer_status(base, "GET", "/api/me", cls.CLIENT) == 429:
                            break
                    status = answer_status(base, method, path, cls.CLIENT)
                    if status == 429:
                        break
                cls.limited[(method, pattern)] = status

    def test_the_start_is_charged_and_its_public_siblings_are_not(self):
        charged = {("GET", "/api/sso/start"), ("POST", "/api/sso/confirm")}
        for route in charged:
            self.assertEqual(self.limited[route], 429, route)
        # The credential attempts have a budget of their own, which the
        # tries spend.
        credential = {("POST", "/api/invites/redeem"), ("POST", "/api/access-requests"),
                      ("POST", "/api/sso/handoff")}
        for route in NO_TOKEN - credential - charged:
            with self.subTest(route=route):
                self.assertNotEqual(self.limited[route], 429)

    def test_every_refusing_route_documents_429(self):
        refusing = [route for route, status in self.limited.items() if status == 429]
        self.assertGreater(len(refusing), 40)
        for method, path in refusing:
            with self.subTest(route=f"{method} {path}"):
                self.assertIn("429", self.doc["paths"][path][method.lower()]["responses"])

    def test_the_start_documents_a_busy_provider(self):
        self.assertIn("503", self.doc["paths"]["/api/sso/start"]["get"]["responses"])


if __name__ == "__main__":
    unittest.main()
