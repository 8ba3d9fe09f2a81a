// SPDX-License-Identifier: MIT
// Shows that manifest-check.mjs refuses each fault it exists to catch: every case below breaks one
// promise in a copy of a manifest, and the copy must be refused with the words of that promise.
//   node faults.mjs WORKDIR NAMESPACE SHIPPED.yml ECHO.yaml EXPORTER.yaml PROBER.yaml SET.yaml
// SET.yaml is the kustomization's output, every object in NAMESPACE, checked as one set; SHIPPED.yml
// the package's modules, which the endpoint's must keep. WORKDIR holds manifest-check.mjs beside
// the tools; the copies are written there.
import { readFileSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { parseAllDocuments, stringify } from "yaml";

const [work, namespace, shippedPath, echoPath, exporterPath, proberPath, setPath] = process.argv.slice(2);
if (!setPath) {
  console.error("usage: faults.mjs WORKDIR NAMESPACE SHIPPED.yml ECHO.yaml EXPORTER.yaml PROBER.yaml SET.yaml");
  process.exit(2);
}
const load = (path) => parseAllDocuments(readFileSync(path, "utf8")).map((document) => document.toJS()).filter(Boolean);
const of = (objects, kind) => objects.find((object) => object.kind === kind);
const named = (objects, kind, name) => objects.find((object) => object.kind === kind && object.metadata.name === name);
// An object's desired state (the API field of that meaning), and a Deployment's pod's.
const desired = (object) => object["spec"];
const podOf = (deployment) => desired(desired(deployment).template);
const pod = (objects) => podOf(of(objects, "Deployment"));
const container = (objects) => pod(objects).containers[0];
const service = (objects) => desired(of(objects, "Service"));
const policy = (objects) => desired(of(objects, "NetworkPolicy"));
const probe = (objects) => desired(of(objects, "Probe"));
const monitor = (objects) => desired(of(objects, "ServiceMonitor"));
const proberArgs = (objects) => podOf(named(objects, "Deployment", "ramblet-ping-prober")).containers[0].args;
const endpoint = (objects) => podOf(named(objects, "Deployment", "ramblet-ping-exporter"));
// The endpoint's --config, its mount and volume, and its ConfigMap's data.
const configArg = (objects) => {
  const args = endpoint(objects).containers[0].args;
  return args.indexOf("--config") + 1;
};
const mount = (objects) => endpoint(objects).containers[0].volumeMounts[0];
const volume = (objects) => endpoint(objects).volumes[0];
const modulesData = (objects) => named(objects, "ConfigMap", "ramblet-ping-exporter").data;
// An --allow entry changed, the rest of the arguments as they are.
const withAllow = (objects, entry) => {
  const args = endpoint(objects).containers[0].args;
  args[args.indexOf("--allow") + 1] = entry;
};

// [manifest, fault, break it, words the refusal must contain]
const cases = [
  ["echo", "no disruption budget", (o) => o.splice(o.indexOf(of(o, "PodDisruptionBudget")), 1),
    "a PodDisruptionBudget selecting its pods"],
  ["echo", "a budget that lets no replica go", (o) => {
    const budget = desired(of(o, "PodDisruptionBudget"));
    delete budget.maxUnavailable;
    budget.minAvailable = "100%";
  }, "at least one replica may go at a time"],
  ["echo", "a budget over more pods than the Deployment's", (o) => {
    desired(of(o, "PodDisruptionBudget")).selector = { matchExpressions: [{ key: "app.kubernetes.io/name", operator: "Exists" }] };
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
  ["exporter", "no --allow", (o) => {
    const args = container(o).args;
    args.splice(args.indexOf("--allow"), 2);
  }, "at least one --allow"],
  ["exporter", "an --allow that is no prefix", (o) => withAllow(o, "10.96.0.0"), "is an address prefix"],
  ["exporter", "an --allow with port 0", (o) => withAllow(o, "10.96.0.0/12:9596,0"), "ports 1 to 65535"],
  ["exporter", "--serve on a port the container does not declare", (o) => {
    const args = container(o).args;
    args[args.indexOf("--serve") + 1] = ":9598";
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
  ["exporter", "no network policy", (o) => o.splice(o.indexOf(of(o, "NetworkPolicy")), 1),
    "a NetworkPolicy selecting its pods"],
  ["exporter", "a policy of ingress alone", (o) => { policy(o).policyTypes = ["Ingress"]; },
    "a NetworkPolicy with policyTypes Ingress and Egress"],
  ["exporter", "ingress from anyone", (o) => { delete policy(o).ingress[0].from; },
    "every ingress rule names who may connect"],
  ["exporter", "ingress from every namespace", (o) => { policy(o).ingress[0].from[0].namespaceSelector = {}; },
    "ingress only from a namespace selected by its kubernetes.io/metadata.name"],
  ["exporter", "ingress from an address range", (o) => { policy(o).ingress[0].from = [{ ipBlock: { cidr: "0.0.0.0/0" } }]; },
    "ingress only from a namespace selected by its kubernetes.io/metadata.name"],
  ["exporter", "ingress to another port", (o) => { policy(o).ingress[0].ports[0].port = 8080; },
    "ingress only to the --serve port 9597/TCP"],
  ["exporter", "egress anywhere", (o) => { policy(o).egress[0].to[0].ipBlock.cidr = "0.0.0.0/0"; },
    "egress to 0.0.0.0/0 inside --allow"],
  ["exporter", "--allow changed, the policy not", (o) => withAllow(o, "10.0.0.0/16"),
    "--allow 10.0.0.0/16 is let out by the NetworkPolicy"],
  ["exporter", "--allow with a port the policy does not let out", (o) => withAllow(o, "10.96.0.0/12:9596,8000"),
    "--allow 10.96.0.0/12:9596,8000 is let out by the NetworkPolicy (ipBlock 10.96.0.0/12, UDP 8000)"],
  ["exporter", "--allow narrowed to 9596, the policy not", (o) => withAllow(o, "10.96.0.0/12:9596"),
    "egress only UDP to the ports --allow allows (9596)"],
  ["exporter", "egress over TCP", (o) => { policy(o).egress[0].ports[0].protocol = "TCP"; },
    "egress only UDP to the ports --allow allows"],
  ["exporter", "egress to any port", (o) => { delete policy(o).egress[0].ports; },
    "every egress rule names where to and which ports"],
  ["exporter", "no way to the standard echo port", (o) => { policy(o).egress[0].ports.pop(); },
    "--allow 10.96.0.0/12 is let out by the NetworkPolicy (ipBlock 10.96.0.0/12, UDP 7)"],
  ["exporter", "no DNS", (o) => { policy(o).egress.pop(); }, "DNS over UDP and TCP 53"],
  ["exporter", "DNS to every namespace", (o) => { policy(o).egress[1].to[0].namespaceSelector = {}; },
    "DNS only to kube-system's DNS pods"],
  ["exporter", "egress to the pods of another namespace", (o) => {
    policy(o).egress[0].to[1].namespaceSelector = { matchLabels: { "kubernetes.io/metadata.name": "other" } };
  }, "an egress pod selector selects the echo's pods of its own namespace"],
  ["exporter", "a policy over other pods", (o) => { policy(o).podSelector = { matchLabels: { "app.kubernetes.io/name": "other" } }; },
    "NetworkPolicy ramblet-ping-exporter: selects the pods of a Deployment here"],
  ["exporter", "no --config", (o) => {
    const args = container(o).args;
    args.splice(configArg(o) - 1, 2);
  }, "--config given once (without it the endpoint knows the module default alone)"],
  ["exporter", "--config outside the mounted volume", (o) => { container(o).args[configArg(o)] = "/etc/exporter.yml"; },
    "--config /etc/exporter.yml is a file of a ConfigMap volume mounted in the container"],
  ["exporter", "--config naming a key the ConfigMap lacks", (o) => {
    container(o).args[configArg(o)] = "/etc/ramblet-ping/modules.yml";
  }, "whose data has the key modules.yml"],
  ["exporter", "the ConfigMap under another name", (o) => { named(o, "ConfigMap", "ramblet-ping-exporter").metadata.name = "modules"; },
    "a ConfigMap ramblet-ping-exporter here"],
  ["exporter", "no ConfigMap", (o) => o.splice(o.indexOf(of(o, "ConfigMap")), 1), "a ConfigMap ramblet-ping-exporter here"],
  ["exporter", "the modules' mount writable", (o) => { delete mount(o).readOnly; }, "mounted read-only"],
  ["exporter", "the modules' file mounted by subPath", (o) => {
    Object.assign(mount(o), { mountPath: "/etc/ramblet-ping/exporter.yml", subPath: "exporter.yml" });
  }, "mounted whole, not by subPath"],
  ["exporter", "the modules' file unreadable by the user", (o) => { volume(o).configMap.defaultMode = 0o400; },
    "readable by the pod's non-root user"],
  ["exporter", "the modules' file as an item of another path", (o) => {
    volume(o).configMap.items = [{ key: "exporter.yml", path: "modules.yml" }];
  }, "is one of the items of the ConfigMap volume"],
  ["exporter", "the modules' volume optional", (o) => { volume(o).configMap.optional = true; }, "not optional"],
  ["exporter", "the modules' file not YAML", (o) => { modulesData(o)["exporter.yml"] += "\n  - [unclosed\n"; },
    "ConfigMap ramblet-ping-exporter, exporter.yml: YAML"],
  ["exporter", "a file without modules:", (o) => {
    modulesData(o)["exporter.yml"] = modulesData(o)["exporter.yml"].replace(/^modules:/m, "module:");
  }, "modules: with at least one module"],
  ["exporter", "udp_echo not as the package has it", (o) => {
    modulesData(o)["exporter.yml"] = modulesData(o)["exporter.yml"].replace(/max_loss: 0.05/, "max_loss: 0.5");
  }, `module udp_echo as ${shippedPath} has it`],
  ["prober", "no Service", (o) => o.splice(o.indexOf(of(o, "Service")), 1), "a Service named ramblet-ping-prober"],
  ["prober", "a Service port leading elsewhere", (o) => { service(o).ports[0].targetPort = 8080; },
    "its port leads to the --serve port 9597"],
  ["prober", "probes of another path", (o) => { container(o).readinessProbe.httpGet.path = "/probe"; },
    "readinessProbe an HTTP GET of /metrics"],
  ["prober", "a writable root", (o) => { delete container(o).securityContext.readOnlyRootFilesystem; },
    "a read-only root file system"],
  ["set", "an object left in another namespace", (o) => { of(o, "Service").metadata.namespace = "default"; },
    `in the namespace ${namespace}`],
  ["set", "a second Namespace", (o) => { o.push({ apiVersion: "v1", kind: "Namespace", metadata: { name: "other" } }); },
    `Namespace other: named ${namespace}`],
  ["set", "the prober probing a TCP port", (o) => { proberArgs(o)[2] = "ramblet:9597"; },
    "target ramblet:9597 is a UDP port of Service ramblet"],
  ["set", "a Probe through the echo's Service", (o) => { probe(o).prober.url = `ramblet.${namespace}.svc:9596`; },
    "prober url names the Service of a probe endpoint here"],
  ["set", "a Probe through another namespace", (o) => { probe(o).prober.url = "ramblet-ping-exporter.default.svc:9597"; },
    `prober url in the namespace ${namespace}`],
  ["set", "a Probe by a short name", (o) => { probe(o).prober.url = "ramblet-ping-exporter:9597"; },
    "which Prometheus resolves from its own namespace"],
  ["set", "a Probe on another port", (o) => { probe(o).prober.url = `ramblet-ping-exporter.${namespace}.svc:9090`; },
    "prober url port 9090 leads to the endpoint's --serve port"],
  ["set", "a Probe of /metrics", (o) => { probe(o).prober.path = "/metrics"; }, "prober path /probe"],
  ["set", "a Probe without a module", (o) => { delete probe(o).module; }, "a module"],
  ["set", "a Probe of a module the endpoint lacks", (o) => { probe(o).module = "icmp"; },
    "module icmp is one of the endpoint's modules (default, udp_echo)"],
  ["set", "the Probe's module gone from the endpoint's file", (o) => {
    const data = modulesData(o);
    data["exporter.yml"] = data["exporter.yml"].replace(/^  udp_echo:/m, "  udp-echo:");
  }, "module udp_echo is one of the endpoint's modules (default, udp-echo)"],
  ["set", "an endpoint without --config, which knows default alone", (o) => {
    const args = endpoint(o).containers[0].args;
    args.splice(args.indexOf("--config"), 2);
  }, "module udp_echo is one of the endpoint's modules (default)"],
  ["set", "a Probe whose module outlasts its timeout", (o) => { probe(o).scrapeTimeout = "3s"; },
    "module udp_echo's probe (20 × 100ms + 1s) ends within the scrapeTimeout 3s less half a second"],
  ["set", "a Probe under another job", (o) => { probe(o).jobName = "ramblet"; }, "jobName ramblet-udp"],
  ["set", "a ServiceMonitor under the Service's name", (o) => { delete monitor(o).endpoints[0].relabelings; },
    "job ramblet-prober, the job the alert rules name"],
  ["set", "a Probe of the echo's TCP port", (o) => { probe(o).targets.staticConfig.static = [`ramblet.${namespace}.svc:9597`]; },
    "is a UDP port of Service ramblet"],
  ["set", "a Probe whose timeout outlasts its interval", (o) => { probe(o).scrapeTimeout = "1m"; },
    "a scrapeTimeout no longer than its interval"],
  ["set", "a ServiceMonitor over the echo's Service too", (o) => {
    monitor(o).selector = { matchLabels: { "app.kubernetes.io/part-of": "ramblet" } };
    named(o, "Service", "ramblet").metadata.labels["app.kubernetes.io/part-of"] = "ramblet";
  }, "selects only Services of ramblet-ping --serve"],
  ["set", "a ServiceMonitor of the endpoint alone", (o) => {
    monitor(o).selector = { matchLabels: { "app.kubernetes.io/name": "ramblet-ping-exporter" } };
  }, "selects the prober's Service"],
  ["set", "a ServiceMonitor on a port without that name", (o) => { monitor(o).endpoints[0].port = "http"; },
    "endpoint port http names a port of Service ramblet-ping-prober"],
  ["set", "a ServiceMonitor naming namespaces", (o) => { monitor(o).namespaceSelector = { matchNames: [namespace] }; },
    "no namespaceSelector"],
];

const originals = { echo: echoPath, exporter: exporterPath, prober: proberPath, set: setPath };
let failed = false;
cases.forEach(([which, fault, breakIt, words], index) => {
  const objects = load(originals[which]);
  breakIt(objects);
  const copy = join(work, `fault-${index}.yaml`);
  writeFileSync(copy, objects.map((object) => stringify(object)).join("---\n"));
  const namespaced = which === "set" ? ["--namespace", namespace] : [];
  const args = [...namespaced, "--shipped-modules", shippedPath, copy, join(work, `fault-${index}.ts`)];
  const result = spawnSync(process.execPath, [join(work, "manifest-check.mjs"), ...args], {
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
