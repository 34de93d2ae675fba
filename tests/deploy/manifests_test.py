#!/usr/bin/python3
"""The manifests of deploy/ held against the server and its image.

The manifests are never applied to a cluster here: they are parsed, and each
value that must agree with the server (its example configuration, its main
loop, its systemd unit, its options) or with the image (image/build.sh, once
it is in the tree) is compared with it. The server built with the tests
(ZINDLE_SERVER, set by ctest) is asked for its options and runs its --check
with the arguments the Fleet gives it.
"""
import base64
import os
import re
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

import yaml

SOURCE = Path(__file__).resolve().parents[2]
DEPLOY = SOURCE / "deploy"
AGONES = DEPLOY / "agones"
EXAMPLES = SOURCE / "examples"

# The server's Agones client pings the sidecar this often.
HEALTH_PING_SECONDS = 2
# A ConfigMap's data may add up to 1 MiB at most.
CONFIGMAP_LIMIT_BYTES = 1 << 20


def text_lines(data: bytes):
    """Lines as the server splits them: at CR LF, a lone LF or a lone CR."""
    lines = re.split(r"\r\n|\n|\r", data.decode("utf-8"))
    return lines[:-1] if lines[-1] == "" else lines


def config_number(line_number: int) -> int:
    """A number of examples/config.dat as the server reads it: decimal,
    $ + hexadecimal or % + binary; a line without one reads 0."""
    lines = text_lines((EXAMPLES / "config.dat").read_bytes())
    line = lines[line_number - 1] if line_number <= len(lines) else ""
    found = re.match(r"\$([0-9a-fA-F]+)|%([01]+)|(-?[0-9]+)", line)
    if not found:
        return 0
    hexadecimal, binary, decimal = found.groups()
    return int(hexadecimal, 16) if hexadecimal else int(binary, 2) if binary else int(decimal)


def manifests():
    """Every object of deploy/agones/*.yaml, by kind."""
    objects = {}
    for path in sorted(AGONES.glob("*.yaml")):
        for document in yaml.safe_load_all(path.read_text()):
            objects.setdefault(document["kind"], []).append(document)
    return objects


def only(objects, kind):
    found = objects.get(kind, [])
    assert len(found) == 1, f"{len(found)} objects of kind {kind} in deploy/agones"
    return found[0]


MIB = 1 << 20
QUANTITY_UNITS = {"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30, "k": 10**3, "M": 10**6, "G": 10**9, "": 1}


def quantity_bytes(text) -> int:
    """A Kubernetes quantity of bytes: 512Mi, 1G, 1048576."""
    found = re.fullmatch(r"(\d+)(Ki|Mi|Gi|k|M|G|)", str(text))
    assert found, f"not a quantity this test reads: {text}"
    return int(found.group(1)) * QUANTITY_UNITS[found.group(2)]


def server_binary():
    """The server built with the tests, or None when it cannot be found."""
    named = os.environ.get("ZINDLE_SERVER")
    candidates = [Path(named).resolve()] if named else [SOURCE / "build" / "zindle-server"]
    return next((path for path in candidates if path.is_file() and os.access(path, os.X_OK)), None)


def server_options(binary):
    """Every --option the server's usage names."""
    usage = subprocess.run([str(binary), "--help"], capture_output=True, text=True, timeout=30, check=True).stdout
    return set(re.findall(r"(--[a-z][a-z-]*)", usage))


def option_name(argument):
    return argument.split("=", 1)[0]


def option_value(arguments, name):
    """The value of the one argument --name=VALUE."""
    values = [a.split("=", 1)[1] for a in arguments if option_name(a) == name and "=" in a]
    assert len(values) == 1, f"{name} given {len(values)} times: {arguments}"
    return values[0]


def image_entry_options():
    """The options image/build.sh's entry point gives the server before the
    Fleet's arguments; none before build.sh is in the tree."""
    path = SOURCE / "image" / "build.sh"
    if not path.exists():
        return []
    entry = re.search(r"--entrypoint\s+\"\[(.*?)\]\"", path.read_text())
    assert entry, "no entry point in image/build.sh"
    return re.findall(r'\\"(--[^\\"]+)\\"', entry.group(1))


def header_constant(name):
    """A constexpr number of src/server/command_line.h."""
    text = (SOURCE / "src/server/command_line.h").read_text()
    return int(re.search(rf"constexpr int64_t {name} = (\d+);", text).group(1))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# Kubernetes keeps an object's desired state under this key; the manifests
# must use Kubernetes's own name for it.
DESIRED = "spec"


def desired(manifest):
    return manifest[DESIRED]


def game_server_pod(fleet):
    """What the Fleet asks of each game server, and of each game server's pod."""
    game_server = desired(desired(fleet)["template"])
    return game_server, desired(game_server["template"])


def server_container(pod):
    containers = [c for c in pod["containers"] if c["name"] == "zindle-server"]
    assert len(containers) == 1, "no single container named zindle-server"
    return containers[0]


def image_build_script():
    """What image/build.sh gives the image, or None before it exists: the
    ports (number, protocol), the working directories and the users."""
    path = SOURCE / "image" / "build.sh"
    if not path.exists():
        return None
    text = path.read_text()
    ports = {(int(number), protocol or "tcp")
             for number, protocol in re.findall(r"--port[=\s]+[\"']?(\d+)(?:/(tcp|udp))?", text)}
    working_directories = re.findall(r"--workingdir[=\s]+[\"']?([^\s\"']+)", text)
    users = re.findall(r"--user[=\s]+[\"']?([^\s\"']+)", text)
    return ports, working_directories, users


class Manifests(unittest.TestCase):
    def setUp(self):
        self.objects = manifests()
        self.fleet = only(self.objects, "Fleet")
        self.game_server, self.pod = game_server_pod(self.fleet)
        self.container = server_container(self.pod)
        self.configmap = only(self.objects, "ConfigMap")

    def test_every_yaml_file_parses_and_every_manifest_is_an_object(self):
        files = sorted(DEPLOY.rglob("*.yaml")) + sorted(DEPLOY.rglob("*.yml"))
        self.assertGreaterEqual(len(files), 6)
        for path in files:
            with self.subTest(path=path.relative_to(SOURCE)):
                documents = list(yaml.safe_load_all(path.read_text()))
                self.assertTrue(documents)
                for document in documents:
                    self.assertIsInstance(document, dict)
                    if path.parent == AGONES:
                        self.assertTrue({"apiVersion", "kind", "metadata"} <= document.keys(), document.keys())

    def test_the_game_port_is_the_configured_one_for_tcp_and_udp(self):
        ports = self.game_server["ports"]
        self.assertEqual(len(ports), 1, ports)
        self.assertEqual(ports[0]["containerPort"], config_number(5))
        self.assertEqual(ports[0]["protocol"], "TCPUDP")
        self.assertEqual(ports[0]["portPolicy"], "Dynamic")

    def test_health_leaves_room_for_the_ping_and_for_a_map_change(self):
        health = self.game_server["health"]
        period = health["periodSeconds"]
        # At least two pings fall in each period, so one late ping is no
        # failure.
        self.assertGreaterEqual(period, 2 * HEALTH_PING_SECONDS)
        # A map change pauses the main loop for the pauses of
        # map_rotation.cpp; they are appointments the loop keeps, so the
        # pings go on, but should they not, the failures a change can cause
        # in a row must still stay below the threshold.
        sleeps = [int(ms) for ms in re.findall(r"pauseMs\((\d+)\)", (SOURCE / "src/game/map_rotation.cpp").read_text())]
        self.assertTrue(sleeps, "no pause found in map_rotation.cpp")
        silent_seconds = sum(sleeps) / 1000 + HEALTH_PING_SECONDS
        self.assertGreater(period * health["failureThreshold"], silent_seconds)

    def test_the_players_list_holds_as_many_as_the_server_has_slots(self):
        slots = min(max(config_number(6), 1), 100)
        self.assertEqual(self.game_server["lists"]["players"]["capacity"], slots)

    def test_the_grace_period_covers_the_stop_the_systemd_unit_allows(self):
        unit = (EXAMPLES / "zindle-server.service").read_text()
        timeout = int(re.search(r"^TimeoutStopSec=(\d+)$", unit, re.M).group(1))
        self.assertGreaterEqual(self.pod["terminationGracePeriodSeconds"], timeout)

    def test_the_configmap_is_the_example_files_byte_for_byte(self):
        names = ["config.dat", "maps.list", "zindle.conf"]
        names += [name + ".dat" for name in text_lines((EXAMPLES / "maps.list").read_bytes())[:50]]
        files = self.configmap.get("binaryData", {})
        self.assertNotIn("data", self.configmap)
        self.assertEqual(sorted(files), sorted(names))
        for name in names:
            with self.subTest(file=name):
                self.assertEqual(base64.b64decode(files[name], validate=True), (EXAMPLES / name).read_bytes())
        self.assertLessEqual(sum((EXAMPLES / name).stat().st_size for name in names), CONFIGMAP_LIMIT_BYTES)
        made = subprocess.run([str(AGONES / "make-configmap.sh")], capture_output=True, text=True, timeout=60,
                              check=True).stdout
        self.assertEqual(made, (AGONES / "configmap.yaml").read_text(), "configmap.yaml is not what the script makes")

    def test_the_working_directory_is_writable_and_holds_every_file_of_the_configmap(self):
        volumes = {volume["name"]: volume for volume in self.pod["volumes"]}
        mounts = self.container["volumeMounts"]
        whole = [m for m in mounts if "subPath" not in m and "emptyDir" in volumes[m["name"]]]
        self.assertEqual(len(whole), 1, mounts)
        working_directory = whole[0]["mountPath"]
        self.assertNotIn("readOnly", whole[0])
        files = {m["subPath"]: m for m in mounts if "subPath" in m}
        self.assertEqual(sorted(files), sorted(self.configmap["binaryData"]))
        for name, mount in files.items():
            with self.subTest(file=name):
                self.assertEqual(mount["mountPath"], working_directory + "/" + name)
                self.assertEqual(volumes[mount["name"]]["configMap"]["name"], self.configmap["metadata"]["name"])

    def test_the_manifests_agree_with_the_image(self):
        built = image_build_script()
        if built is None:
            self.skipTest("image/build.sh is not in this tree yet")
        ports, working_directories, users = built
        port = self.game_server["ports"][0]["containerPort"]
        self.assertLessEqual({(port, "tcp"), (port, "udp")}, ports)
        self.assertEqual(len(set(working_directories)), 1, working_directories)
        self.assertIn({"name": "data", "mountPath": working_directories[0]}, self.container["volumeMounts"])
        numeric = [user.split(":")[0] for user in users if user.split(":")[0].isdigit()]
        if numeric:
            self.assertEqual(self.pod["securityContext"]["runAsUser"], int(numeric[0]))

    def secret_file(self, path):
        """The Secret, and its key, whose volume holds the file at path; the
        mount is read-only and the file readable by the server only."""
        volumes = {volume["name"]: volume for volume in self.pod["volumes"]}
        mounts = [m for m in self.container["volumeMounts"] if path.startswith(m["mountPath"] + "/")]
        self.assertEqual(len(mounts), 1, f"{path} is in {len(mounts)} mounts")
        mount = mounts[0]
        self.assertTrue(mount.get("readOnly"), mount)
        volume = volumes[mount["name"]]
        self.assertIn("secret", volume, f"{path} is not from a Secret")
        key = path[len(mount["mountPath"]) + 1:]
        self.assertNotIn("/", key)
        # Kubernetes makes the secret's files the pod's fsGroup's; the
        # server's user is in it, nobody else gets to read them.
        self.assertEqual(volume["secret"]["defaultMode"], 0o440)
        self.assertEqual(self.pod["securityContext"]["fsGroup"], self.pod["securityContext"]["runAsGroup"])
        secrets = {secret["metadata"]["name"]: secret for secret in self.objects.get("Secret", [])}
        secret = secrets.get(volume["secret"]["secretName"])
        self.assertIsNotNone(secret, f"no Secret {volume['secret']['secretName']} in deploy/agones")
        self.assertIn(key, secret["stringData"])
        return secret, key

    def test_the_lifecycle_options_are_the_servers_under_agones(self):
        arguments = self.container["args"]
        self.assertNotIn("command", self.container, "the image's entry point must stay")
        # One match, then Shutdown; an allocated server nobody joins goes too.
        self.assertEqual(int(option_value(arguments, "--matches")), header_constant("kAgonesMatches"))
        self.assertEqual(int(option_value(arguments, "--exit-when-empty")),
                         header_constant("kAgonesExitWhenEmptySeconds"))
        self.assertGreaterEqual(int(option_value(arguments, "--matches")), 1)

    def test_the_server_id_is_the_gameservers_name_by_the_downward_api(self):
        server_id = option_value(self.container["args"], "--server-id")
        found = re.fullmatch(r"\$\(([A-Z_][A-Z0-9_]*)\)", server_id)
        self.assertTrue(found, f"--server-id={server_id} is not one variable")
        variables = {variable["name"]: variable for variable in self.container["env"]}
        self.assertEqual(variables[found.group(1)]["valueFrom"], {"fieldRef": {"fieldPath": "metadata.name"}})

    def test_the_history_and_the_console_password_come_from_secrets(self):
        arguments = self.container["args"]
        stats = option_value(arguments, "--stats")
        self.assertTrue(stats.startswith("@"), f"--stats={stats} is not read from a file")
        secret, key = self.secret_file(stats[1:])
        # One database for the fleet: a pod's own disk dies with it.
        self.assertRegex(secret["stringData"][key], r"^postgres(ql)?://[^\s]+$")
        secret, key = self.secret_file(option_value(arguments, "--password-file"))
        # Never the example's password, which the server refuses anyway.
        example = text_lines((EXAMPLES / "config.dat").read_bytes())[12]
        self.assertNotEqual(secret["stringData"][key], example)
        for argument in arguments:
            self.assertNotIn(example, argument)
        # Nor is a secret handed over in the environment.
        for variable in self.container.get("env", []):
            self.assertNotIn("secretKeyRef", variable.get("valueFrom", {}), variable["name"])

    def test_the_replays_fit_within_half_the_working_directorys_bound(self):
        volumes = {volume["name"]: volume for volume in self.pod["volumes"]}
        limit = quantity_bytes(volumes["data"]["emptyDir"]["sizeLimit"])
        replays = int(option_value(self.container["args"], "--replays-max-mb")) * MIB
        # The log, the history's spool and the bans have the other half.
        self.assertLessEqual(replays, limit // 2)
        self.assertNotIn("--replays=off", self.container["args"])

    def test_the_server_takes_every_argument_the_fleet_gives_it(self):
        binary = server_binary()
        if binary is None:
            self.skipTest("no server binary (ZINDLE_SERVER) to hold the arguments against")
        arguments = self.container["args"]
        unknown = {option_name(a) for a in arguments} - server_options(binary)
        self.assertEqual(unknown, set(), "options the server does not know")
        # The pod's files and secrets in a folder of the test's own, the
        # ports free ones of this machine, the downward API's name made up.
        with tempfile.TemporaryDirectory() as folder:
            work = Path(folder) / "data"
            work.mkdir()
            for name, data in self.configmap["binaryData"].items():
                (work / name).write_bytes(base64.b64decode(data))
            secrets = {secret["metadata"]["name"]: secret for secret in self.objects["Secret"]}
            volumes = {volume["name"]: volume for volume in self.pod["volumes"]}
            replaced = {}
            for mount in self.container["volumeMounts"]:
                secret = volumes[mount["name"]].get("secret")
                if secret is None:
                    continue
                target = Path(folder) / mount["name"]
                target.mkdir()
                for key, value in secrets[secret["secretName"]]["stringData"].items():
                    (target / key).write_text(value)
                replaced[mount["mountPath"]] = str(target)
            given = []
            for argument in arguments:
                argument = argument.replace("$(GAMESERVER_NAME)", "zindle-abcde-fghij")
                for mount, target in replaced.items():
                    argument = argument.replace(mount + "/", target + "/")
                if option_name(argument) == "--status":
                    argument = f"--status=127.0.0.1:{free_port()}"
                given.append(argument)
            given.append(f"--port={free_port()}")
            # The image's own come first, as its entry point puts them; its
            # seed folder is the image's, and /data here is not empty.
            entry = [o for o in image_entry_options() if option_name(o) != "--seed-from"]
            self.assertEqual({option_name(o) for o in entry} - server_options(binary), set())
            given = entry + given
            checked = subprocess.run([str(binary), "--check", *given], cwd=work, capture_output=True, text=True,
                                     timeout=60)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertIn("The server would start.", checked.stdout)

    def test_the_autoscaler_and_the_allocation_name_the_fleet(self):
        fleet = self.fleet["metadata"]["name"]
        autoscaler = only(self.objects, "FleetAutoscaler")
        self.assertEqual(desired(autoscaler)["fleetName"], fleet)
        self.assertEqual(desired(autoscaler)["policy"]["type"], "Buffer")
        self.assertEqual(desired(autoscaler)["policy"]["buffer"]["bufferSize"], 2)
        allocation = only(self.objects, "GameServerAllocation")
        self.assertIn({"matchLabels": {"agones.dev/fleet": fleet}}, desired(allocation)["selectors"])


    def test_the_apply_commands_name_every_manifest_that_can_be_applied(self):
        """fleet.yaml's header and docs/FLEET.md give the same command, which
        names each file but the allocation (only created, never applied),
        and never the whole folder, which would take the allocation too."""
        def applied(text):
            found = re.search(r"kubectl apply((?:\\\n|[^\n])*)", text)
            self.assertIsNotNone(found, "no kubectl apply")
            words = re.sub(r"[\\#\n]", " ", found.group(1)).split()
            return [word for word in words if word != "-f"]

        header = "".join(line + "\n" for line in (AGONES / "fleet.yaml").read_text().splitlines()
                         if line.startswith("#"))
        guide = (SOURCE / "docs" / "FLEET.md").read_text()
        appliable = sorted(f"deploy/agones/{path.name}" for path in AGONES.glob("*.yaml")
                           if path.name != "allocation.yaml")
        for where, text in (("fleet.yaml", header), ("FLEET.md", guide)):
            files = applied(text)
            self.assertEqual(sorted(files), appliable, where)
            self.assertNotIn("deploy/agones/", files, where)


if __name__ == "__main__":
    unittest.main(verbosity=2)
