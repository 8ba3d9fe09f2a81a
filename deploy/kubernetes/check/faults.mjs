// SPDX-License-Identifier: MIT
// Shows that manifest-check.mjs refuses each fault it exists to catch: every case below breaks one
// promise in a copy of a manifest, and the copy must be refused with the words of that promise.
//   node faults.mjs ECHO.yaml EXPORTER.yaml WORKDIR
// WORKDIR holds manifest-check.mjs beside the tools; the copies are written there.
import { readFileSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { parseAllDocuments, stringify } from "yaml";

const [echoPath, exporterPath, work] = process.argv.slice(2);
if (!echoPath || !exporterPath || !work) {
  console.error("usage: faults.mjs ECHO.yaml EXPORTER.yaml WORKDIR");
  process.exit(2);
}
const load = (path) => parseAllDocuments(readFileSync(path, "utf8")).map((document) => document.toJS()).filter(Boolean);
const of = (objects, kind) => objects.find((object) => object.kind === kind);
const container = (objects) => of(objects, "Deployment").spec.template.spec.containers[0];
const pod = (objects) => of(objects, "Deployment").spec.template.spec;
const service = (objects) => of(objects, "Service").spec;

// [manifest, fault, break it, words the refusal must contain]
const cases = [
  ["echo", "no disruption budget", (o) => o.splice(o.indexOf(of(o, "PodDisruptionBudget")), 1),
    "a PodDisruptionBudget selecting its pods"],
  ["echo", "a budget that lets no replica go", (o) => {
    const spec = of(o, "PodDisruptionBudget").spec;
    delete spec.maxUnavailable;
    spec.minAvailable = "100%";
  }, "at least one replica may go at a time"],
  ["echo", "a budget over more pods than the Deployment's", (o) => {
    of(o, "PodDisruptionBudget").spec.selector = { matchExpressions: [{ key: "app.kubernetes.io/name", operator: "Exists" }] };
  }, "the Deployment's own selector"],
  ["echo", "a spread over zones only", (o) => { pod(o).topologySpreadConstraints[0].topologyKey = "topology.kubernetes.io/zone"; },
    "replicas spread over nodes"],
  ["echo", "a spread that counts other pods", (o) => {
    pod(o).topologySpreadConstraints[0].labelSelector = { matchLabels: { "app.kubernetes.io/name": "other" } };
  }, "the spread counts its own pods"],
  ["echo", "a strict spread that counts tainted nodes", (o) => { delete pod(o).topologySpreadConstraints[0].nodeTaintsPolicy; },
    "nodeTaintsPolicy Honor"],
  ["echo", "the Service on TCP", (o) => { service(o).ports[0].protocol = "TCP"; }, "UDP port 9596"],
  ["echo", "the Service on one family only", (o) => { service(o).ipFamilyPolicy = "SingleStack"; }, "ipFamilyPolicy PreferDualStack"],
  ["echo", "a Service port leading elsewhere", (o) => { service(o).ports[0].targetPort = 7; },
    "leads to the container's UDP port 9596"],
  ["echo", "an image without a registry", (o) => { container(o).image = "ramblet:0.2.0"; }, "registry and a tag"],
  ["echo", "an HTTP probe on a UDP service", (o) => {
    container(o).readinessProbe = { httpGet: { path: "/", port: 9596 }, timeoutSeconds: 3 };
  }, "readinessProbe runs ramblet-ping"],
  ["exporter", "no --allow", (o) => { container(o).args = ["--serve", ":9597"]; }, "at least one --allow"],
  ["exporter", "an --allow that is no prefix", (o) => { container(o).args = ["--serve", ":9597", "--allow", "10.96.0.0"]; },
    "is an address prefix"],
  ["exporter", "--serve on a port the container does not declare", (o) => {
    container(o).args = ["--serve", ":9598", "--allow", "10.96.0.0/12"];
  }, "a TCP container port 9598"],
  ["exporter", "probes of another path", (o) => { container(o).livenessProbe.httpGet.path = "/"; },
    "livenessProbe an HTTP GET of /metrics"],
  ["exporter", "probes on another port", (o) => { container(o).readinessProbe.httpGet.port = 8080; },
    "readinessProbe on the --serve port"],
  ["exporter", "an exec probe", (o) => {
    container(o).livenessProbe = { exec: { command: ["ramblet-ping", "-c", "1", "127.0.0.1"] }, timeoutSeconds: 3 };
  }, "livenessProbe an HTTP GET of /metrics"],
  ["exporter", "a public Service", (o) => { service(o).type = "LoadBalancer"; }, "of type ClusterIP"],
  ["exporter", "the Service on another port", (o) => { service(o).ports[0].port = 9090; }, "TCP port 9597"],
  ["exporter", "a Service under another name", (o) => { of(o, "Service").metadata.name = "probe"; },
    "a Service named ramblet-ping-exporter"],
  ["exporter", "a root user allowed", (o) => {
    delete container(o).securityContext.runAsNonRoot;
    delete pod(o).securityContext.runAsNonRoot;
  }, "runAsNonRoot"],
  ["exporter", "capabilities kept", (o) => { delete container(o).securityContext.capabilities; }, "every capability dropped"],
  ["exporter", "no memory limit", (o) => { delete container(o).resources.limits.memory; }, "a memory limit"],
];

const originals = { echo: echoPath, exporter: exporterPath };
let failed = false;
cases.forEach(([which, fault, breakIt, words], index) => {
  const objects = load(originals[which]);
  breakIt(objects);
  const copy = join(work, `fault-${index}.yaml`);
  writeFileSync(copy, objects.map((object) => stringify(object)).join("---\n"));
  const result = spawnSync(process.execPath, [join(work, "manifest-check.mjs"), copy, join(work, `fault-${index}.ts`)], {
    encoding: "utf8",
    timeout: 60_000,
  });
  if (result.status === 1 && result.stderr.includes(words)) {
    console.log(`a copy of the ${which} with ${fault} is refused: ${words}`);
  } else {
    failed = true;
    console.error(`FAILED: a copy of the ${which} with ${fault} was not refused for "${words}" (exit ${result.status})`);
    console.error(result.stdout + result.stderr);
  }
});
process.exit(failed ? 1 : 0);
