// SPDX-License-Identifier: MIT
// Reads Kubernetes manifests and checks them offline against the API's types.
//   node manifest-check.mjs [--namespace NAMESPACE] [--shipped-modules FILE] [--config-out DIR]
//       MANIFEST.yaml... OUT.ts
// The manifests' objects are checked as one set, as they would be applied together. Validates
// every object against its schema at run time; tells what each Deployment runs (the echo service,
// ramblet-ping as a probe endpoint, or ramblet-ping probing targets of its own) by its container's
// command, and checks what that one promises, together with the Services, disruption budgets and
// network policies that select its pods and the Prometheus Operator's objects that scrape them;
// then writes OUT.ts: each object as a literal typed by its interface, for `tsc --noEmit`. The
// run-time validation lets unknown fields through; the type check refuses them (excess property
// checks). With --namespace (a kustomization's output), every object must be in that namespace.
// The probe endpoint's file of modules (--config) is read from the ConfigMap mounted where it
// names it: with --shipped-modules, each of its modules that FILE (the package's example) has too
// must be that module unchanged; with --config-out, it is written to DIR/DEPLOYMENT.yml, for
// `ramblet-ping --config-check`.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { isIP } from "node:net";
import { isDeepStrictEqual } from "node:util";
import { join, posix } from "node:path";
import { parse, parseAllDocuments } from "yaml";

const require = createRequire(import.meta.url);
// An object's desired state (the API field of that meaning), and a Deployment's pod's.
const desired = (object) => object?.["spec"];
const podOf = (deployment) => desired(desired(deployment)?.template);
const argv = process.argv.slice(2);
const options = {};
while (["--namespace", "--shipped-modules", "--config-out"].includes(argv[0]) && argv.length > 1) {
  const [name, value] = argv.splice(0, 2);
  options[name] = value;
}
const namespace = options["--namespace"];
const outPath = argv.length >= 2 ? argv.pop() : undefined;
const manifestPaths = argv;
if (!outPath || manifestPaths.length === 0 || Object.values(options).some((value) => !value)) {
  console.error("usage: manifest-check.mjs [--namespace NAMESPACE] [--shipped-modules FILE] [--config-out DIR] MANIFEST.yaml... OUT.ts");
  process.exit(2);
}
const manifestPath = manifestPaths.join(" + ");

const problems = [];
const objects = [];
for (const path of manifestPaths) {
  for (const document of parseAllDocuments(readFileSync(path, "utf8"), { uniqueKeys: true })) {
    for (const error of [...document.errors, ...document.warnings]) problems.push(`YAML: ${error.message}`);
    const object = document.toJS();
    if (object !== null && object !== undefined) objects.push(object);
  }
}

// kubernetes-models lays its types out as API version / kind ("v1/Service", "apps/v1/Deployment");
// the Prometheus Operator's are in a package of their own, laid out alike.
const moduleOf = (apiVersion, kind) =>
  apiVersion.startsWith("monitoring.coreos.com/")
    ? `@kubernetes-models/prometheus-operator/${apiVersion}/${kind}`
    : `kubernetes-models/${apiVersion}/${kind}`;
const models = objects.map((object, index) => {
  const where = `object ${index + 1} (${object?.kind ?? "no kind"})`;
  if (typeof object?.apiVersion !== "string" || typeof object?.kind !== "string") {
    problems.push(`${where}: no apiVersion or kind`);
    return null;
  }
  const module = moduleOf(object.apiVersion, object.kind);
  let Model;
  try {
    Model = require(module)[object.kind];
  } catch {
    problems.push(`${where}: no such API type ${object.apiVersion} ${object.kind}`);
    return null;
  }
  try {
    new Model(object).validate();
  } catch (error) {
    problems.push(`${where}: ${error.message}`);
  }
  return { module, kind: object.kind, object };
});

const expect = (condition, what) => {
  if (!condition) problems.push(`expected: ${what}`);
};

// A label selector as the API server applies it: matchLabels and matchExpressions, all of them.
// An empty selector selects everything; an absent one nothing.
const selects = (selector, labels) => {
  if (!selector) return false;
  const byLabel = Object.entries(selector.matchLabels ?? {}).every(([key, value]) => labels[key] === value);
  const byExpression = (selector.matchExpressions ?? []).every(({ key, operator, values = [] }) => {
    switch (operator) {
      case "In": return key in labels && values.includes(labels[key]);
      case "NotIn": return !(key in labels) || !values.includes(labels[key]);
      case "Exists": return key in labels;
      case "DoesNotExist": return !(key in labels);
      default: return false;
    }
  });
  return byLabel && byExpression;
};
// A Service's selector is a plain map.
const selectsByMap = (map, labels) =>
  map !== undefined && Object.entries(map).every(([key, value]) => labels[key] === value);
const canonical = (value) =>
  Array.isArray(value) ? value.map(canonical)
  : value && typeof value === "object"
    ? Object.fromEntries(Object.keys(value).sort().map((key) => [key, canonical(value[key])]))
    : value;
const sameSelector = (a, b) => JSON.stringify(canonical(a ?? null)) === JSON.stringify(canonical(b ?? null));

// The container port a Service's targetPort or a probe's port names: by name, or by number.
const containerPort = (container, port) =>
  (container.ports ?? []).find((entry) => (typeof port === "string" ? entry.name === port : entry.containerPort === port));

// A reference a cluster can pull: a registry host (a dot or a port in the first part, or
// localhost) and a tag or digest, never the implicit Docker Hub and `latest`.
const namesRegistryAndTag = (image) => {
  if (typeof image !== "string") return false;
  const slash = image.indexOf("/");
  if (slash < 0) return false;
  const host = image.slice(0, slash);
  const rest = image.slice(slash + 1);
  const registry = host.includes(".") || host.includes(":") || host === "localhost";
  const tagged = /@sha256:[0-9a-f]{64}$/.test(rest) || /:[\w][\w.-]{0,127}$/.test(rest.split("/").pop());
  return registry && tagged && !rest.endsWith(":latest");
};

const isPrefix = (text) => {
  const match = /^(.+)\/(\d{1,3})$/.exec(text ?? "");
  if (!match) return false;
  const family = isIP(match[1]);
  const length = Number(match[2]);
  return (family === 4 && length <= 32) || (family === 6 && length <= 128);
};

// An --allow entry: PREFIX, or PREFIX:PORT[,PORT...] (an IPv6 prefix in brackets when ports
// follow). Without ports, ramblet-ping allows the echo ports, 9596 and 7. ports is undefined when
// one is not 1 to 65535.
const echoPorts = [9596, 7];
const allowEntry = (text) => {
  const withPorts = /^\[([^\]]+)\]:([\d,]+)$/.exec(text) ?? /^([^:\[\]]+):([\d,]+)$/.exec(text);
  if (!withPorts) return { text, prefix: text, ports: echoPorts };
  const ports = withPorts[2].split(",").map((port) => (/^\d{1,5}$/.test(port) ? Number(port) : 0));
  return { text, prefix: withPorts[1], ports: ports.every((port) => port >= 1 && port <= 65535) ? ports : undefined };
};

// A duration as ramblet-ping reads one (-i, a module's interval), in seconds: a number with a unit
// of ns, us, ms, s, m or h, or a bare number of seconds.
const probeSeconds = (value) => {
  if (typeof value === "number") return value;
  const match = /^(\d+(?:\.\d+)?)(ns|us|ms|s|m|h)?$/.exec(String(value ?? ""));
  if (!match) return undefined;
  const unit = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1, m: 60, h: 3600 };
  return Number(match[1]) * unit[match[2] ?? "s"];
};

// How many pods a budget lets go at once with this many replicas (percentages round up, as the
// disruption controller rounds them).
const disruptionsAllowed = (budget, replicas) => {
  const scaled = (value) =>
    typeof value === "string" && value.endsWith("%") ? Math.ceil((replicas * Number(value.slice(0, -1))) / 100) : value;
  if (desired(budget)?.maxUnavailable !== undefined) return scaled(desired(budget).maxUnavailable);
  if (desired(budget)?.minAvailable !== undefined) return replicas - scaled(desired(budget).minAvailable);
  return 0;
};

// What a long-lived option of ramblet-ping is given, as `--name value` or `--name=value`.
const optionValues = (args, name) => {
  const values = [];
  args.forEach((arg, index) => {
    if (arg === name && index + 1 < args.length) values.push(args[index + 1]);
    else if (arg.startsWith(`${name}=`)) values.push(arg.slice(name.length + 1));
  });
  return values;
};

// The "restricted" Pod Security Standard, container settings over the pod's; and resources.
const checkPodBasics = (pod, container, name) => {
  const security = { ...pod.securityContext, ...container.securityContext };
  expect(security.runAsNonRoot === true, `${name}: runAsNonRoot`);
  expect(Number.isInteger(security.runAsUser) && security.runAsUser > 0, `${name}: a numeric non-root runAsUser`);
  expect(container.securityContext?.readOnlyRootFilesystem === true, `${name}: a read-only root file system`);
  expect(container.securityContext?.allowPrivilegeEscalation === false, `${name}: no privilege escalation`);
  expect((container.securityContext?.capabilities?.drop ?? []).includes("ALL"), `${name}: every capability dropped`);
  expect(
    ["RuntimeDefault", "Localhost"].includes(security.seccompProfile?.type),
    `${name}: the runtime's default seccomp profile`,
  );
  for (const kind of ["requests", "limits"]) {
    for (const resource of ["cpu", "memory"]) {
      expect(container.resources?.[kind]?.[resource] !== undefined, `${name}: a ${resource} ${kind.replace(/s$/, "")}`);
    }
  }
  expect(namesRegistryAndTag(container.image), `${name}: an image named with its registry and a tag (not latest)`);
};

// ramblet-ping's options that take a value (as its --help lists them); its other arguments are
// the targets it probes.
const valuedOptions = new Set([
  "-c", "--count", "-i", "--interval", "-W", "--timeout", "-w", "--deadline", "-s", "--size", "-l", "--preload",
  "-I", "--source-port", "-t", "--ttl", "-Q", "--tos", "--format", "--file", "-g", "--generate", "--rate",
  "--flows", "--serve", "--allow", "--max-probes", "--config",
]);
const targetsOf = (args) => {
  const targets = [];
  for (let index = 0; index < args.length; index++) {
    const arg = args[index];
    if (arg === "--") return [...targets, ...args.slice(index + 1)];
    if (arg.startsWith("-") && arg !== "-") {
      if (valuedOptions.has(arg)) index++;
      continue;
    }
    targets.push(arg);
  }
  return targets;
};
const argsOf = (container) => [...(container?.command ?? []).slice(1), ...(container?.args ?? [])];

// The image's entry point is the service; a container that names ramblet-ping with --serve is the
// probe endpoint, or, given targets too, a prober that probes them all the time.
const roleOf = (container) => {
  const command = container?.command;
  if (command === undefined || command[0] === "ramblet") return "echo";
  if (command[0] === "ramblet-ping" && optionValues(argsOf(container), "--serve").length > 0) {
    return targetsOf(argsOf(container)).length > 0 ? "prober" : "exporter";
  }
  return "unknown";
};

// The echo: UDP 9596 behind a load balancer, exec probes over the pod's loopback, and enough
// replicas on enough nodes that a drain or a lost node leaves one answering.
const checkEcho = (deployment, services, budgets) => {
  const name = `Deployment ${deployment.metadata?.name}`;
  const pod = podOf(deployment) ?? {};
  const labels = desired(deployment)?.template?.metadata?.labels ?? {};
  const container = pod.containers[0];
  const replicas = desired(deployment)?.replicas ?? 1;
  expect(replicas >= 2, `${name}: at least two replicas`);
  expect(pod.containers.length === 1, `${name}: one container`);
  checkPodBasics(pod, container, `${name}, container ${container.name}`);
  for (const probe of ["livenessProbe", "readinessProbe"]) {
    const command = container[probe]?.exec?.command ?? [];
    expect(command[0] === "ramblet-ping", `${name}: ${probe} runs ramblet-ping`);
    // The probe must outlast ramblet-ping's own wait (-W, 1 s unless longer).
    expect((container[probe]?.timeoutSeconds ?? 1) > 1, `${name}: ${probe} timeout above 1 s`);
  }

  // The README's scrape job probes this Service as ramblet.default.svc.cluster.local:9596.
  const service = services.find((candidate) => candidate.metadata?.name === "ramblet");
  expect(service, `${name}: a Service named ramblet selecting its pods`);
  if (service) {
    expect(desired(service)?.type === "LoadBalancer", "Service ramblet: of type LoadBalancer");
    expect(desired(service)?.externalTrafficPolicy === "Local", "Service ramblet: externalTrafficPolicy Local");
    expect(desired(service)?.ipFamilyPolicy === "PreferDualStack", "Service ramblet: ipFamilyPolicy PreferDualStack");
    const port = (desired(service)?.ports ?? []).find((entry) => entry.port === 9596 && entry.protocol === "UDP");
    expect(port, "Service ramblet: UDP port 9596");
    if (port) {
      const target = containerPort(container, port.targetPort ?? port.port);
      expect(
        target?.containerPort === 9596 && target?.protocol === "UDP",
        "Service ramblet: its port leads to the container's UDP port 9596",
      );
    }
  }

  const budget = budgets[0];
  expect(budget, `${name}: a PodDisruptionBudget selecting its pods`);
  if (budget) {
    const where = `PodDisruptionBudget ${budget.metadata?.name}`;
    // A wider selector would count other pods in the budget, a narrower one only some replicas.
    expect(sameSelector(desired(budget)?.selector, desired(deployment)?.selector), `${where}: the Deployment's own selector`);
    const allowed = disruptionsAllowed(budget, replicas);
    expect(allowed >= 1, `${where}: at least one replica may go at a time with ${replicas} (else no drain ends)`);
    expect(allowed < replicas, `${where}: at least one replica kept with ${replicas}`);
  }

  const spread = (pod.topologySpreadConstraints ?? []).find(
    (constraint) => constraint.topologyKey === "kubernetes.io/hostname",
  );
  expect(spread, `${name}: replicas spread over nodes (topologySpreadConstraints on kubernetes.io/hostname)`);
  if (spread) {
    expect(selects(spread.labelSelector, labels), `${name}: the spread counts its own pods`);
    // Counting nodes the pod may not run on (control plane, cordoned) would leave a replica
    // pending for want of a place that keeps the skew.
    expect(
      spread.whenUnsatisfiable !== "DoNotSchedule" || spread.nodeTaintsPolicy === "Honor",
      `${name}: a strict spread that ignores nodes tainted against the pod (nodeTaintsPolicy Honor)`,
    );
  }
};

// An address of a Service as a pod resolves it: SERVICE, SERVICE.NAMESPACE or
// SERVICE.NAMESPACE.svc[.CLUSTER-DOMAIN], and a port if given; null for any other name.
const serviceAddress = (text) => {
  const match = /^([a-z0-9-]+)(?:\.([a-z0-9-]+)(?:\.svc(?:\.[a-z0-9.-]+)?)?)?(?::(\d+))?$/.exec(text ?? "");
  return match && { service: match[1], namespace: match[2], port: match[3] === undefined ? undefined : Number(match[3]) };
};
// A target of ramblet-ping that names a Service here must name one of its UDP ports (9596 unless
// given), and, in a namespace set, that namespace.
const checkServiceTarget = (where, target, services) => {
  const address = serviceAddress(target);
  const service = address && services.find((candidate) => candidate.metadata?.name === address.service);
  if (!service) return;
  if (namespace !== undefined && address.namespace !== undefined) {
    expect(address.namespace === namespace, `${where}: target ${target} in the namespace ${namespace}`);
  }
  const port = address.port ?? 9596;
  expect((desired(service)?.ports ?? []).some((entry) => entry.port === port && entry.protocol === "UDP"),
    `${where}: target ${target} is a UDP port of Service ${address.service}`);
};

// What ramblet-ping --serve promises, the endpoint's and the prober's alike: HTTP on a declared TCP
// port, probes of its own /metrics there, and a ClusterIP Service named NAME leading to it.
// Returns the --serve port.
const checkServing = (deployment, services, budgets, serviceName, servicePort) => {
  const name = `Deployment ${deployment.metadata?.name}`;
  const pod = podOf(deployment) ?? {};
  const container = pod.containers[0];
  expect(pod.containers.length === 1, `${name}: one container`);
  checkPodBasics(pod, container, `${name}, container ${container.name}`);
  const serve = optionValues(argsOf(container), "--serve");
  expect(serve.length === 1, `${name}: --serve given once`);
  const servePort = Number(/:(\d+)$/.exec(serve[0] ?? "")?.[1]);
  expect(servePort >= 1 && servePort <= 65535, `${name}: --serve [ADDRESS]:PORT with a port`);

  const served = containerPort(container, servePort);
  expect(served && (served.protocol ?? "TCP") === "TCP", `${name}: a TCP container port ${servePort}`);
  for (const probe of ["livenessProbe", "readinessProbe"]) {
    const get = container[probe]?.httpGet;
    expect(get?.path === "/metrics", `${name}: ${probe} an HTTP GET of /metrics`);
    expect(
      get && (get.port === servePort || containerPort(container, get.port)?.containerPort === servePort),
      `${name}: ${probe} on the --serve port ${servePort}`,
    );
  }

  const service = services.find((candidate) => candidate.metadata?.name === serviceName);
  expect(service, `${name}: a Service named ${serviceName} selecting its pods`);
  if (service) {
    expect((desired(service)?.type ?? "ClusterIP") === "ClusterIP", `Service ${serviceName}: of type ClusterIP`);
    const port = (desired(service)?.ports ?? []).find((entry) => entry.port === servicePort && (entry.protocol ?? "TCP") === "TCP");
    expect(port, `Service ${serviceName}: TCP port ${servicePort}`);
    if (port) {
      const target = containerPort(container, port.targetPort ?? port.port);
      expect(target?.containerPort === servePort, `Service ${serviceName}: its port leads to the --serve port ${servePort}`);
    }
  }
  expect(budgets.length === 0 || budgets.every((budget) => sameSelector(desired(budget)?.selector, desired(deployment)?.selector)),
    `${name}: a disruption budget, if any, with the Deployment's own selector`);
  return servePort;
};

// A prefix as the API writes a CIDR: an address alone is a /32 or /128.
const asCidr = (prefix) => (prefix.includes("/") ? prefix : `${prefix}/${isIP(prefix) === 6 ? 128 : 32}`);
// The namespace a selector picks by its name label, if it picks exactly that and nothing else.
const namespaceNamed = (selector) => {
  const labels = Object.entries(selector?.matchLabels ?? {});
  return labels.length === 1 && labels[0][0] === "kubernetes.io/metadata.name" && !(selector.matchExpressions ?? []).length
    ? labels[0][1]
    : undefined;
};
const policyTypesOf = (policy) =>
  desired(policy)?.policyTypes ?? ["Ingress", ...(desired(policy)?.egress ? ["Egress"] : [])];

// The endpoint sends datagrams wherever a scrape asks, inside --allow: its network policies let
// only a monitoring namespace in, to the HTTP port, and only the ports --allow allows in its
// prefixes (the echo's pods among them) and the cluster's DNS out.
const checkExporterPolicies = (name, container, servePort, allowed, policies, echoDeployments) => {
  expect(policies.length > 0, `${name}: a NetworkPolicy selecting its pods`);
  if (policies.length === 0) return;
  const types = new Set(policies.flatMap(policyTypesOf));
  expect(types.has("Ingress") && types.has("Egress"), `${name}: a NetworkPolicy with policyTypes Ingress and Egress`);
  // Policies add up: every rule of every one that selects the pods counts.
  const ingress = types.has("Ingress") ? policies.flatMap((policy) => desired(policy)?.ingress ?? []) : [];
  const egress = types.has("Egress") ? policies.flatMap((policy) => desired(policy)?.egress ?? []) : [];

  expect(ingress.length > 0, `${name}: ingress from the namespace Prometheus runs in`);
  for (const rule of ingress) {
    expect((rule.from ?? []).length > 0, `${name}: every ingress rule names who may connect (none: anyone)`);
    for (const peer of rule.from ?? []) {
      expect(!peer.ipBlock && namespaceNamed(peer.namespaceSelector) !== undefined,
        `${name}: ingress only from a namespace selected by its kubernetes.io/metadata.name`);
    }
    const ports = rule.ports ?? [];
    expect(ports.length > 0 && ports.every((entry) => (entry.protocol ?? "TCP") === "TCP" &&
      (entry.port === servePort || containerPort(container, entry.port)?.containerPort === servePort)),
    `${name}: ingress only to the --serve port ${servePort}/TCP`);
  }

  // The ports --allow allows by prefix; where entries name the same prefix, their ports add up.
  const portsByCidr = new Map();
  for (const entry of allowed) {
    const cidr = asCidr(entry.prefix);
    portsByCidr.set(cidr, [...new Set([...(portsByCidr.get(cidr) ?? []), ...(entry.ports ?? [])])]);
  }
  const allowedPorts = [...new Set([...portsByCidr.values()].flat())];
  const isDns = (rule) => (rule.ports ?? []).length > 0 && rule.ports.every((entry) => entry.port === 53);
  const letOut = new Set(); // "CIDR PORT"
  for (const rule of egress) {
    expect((rule.to ?? []).length > 0 && (rule.ports ?? []).length > 0,
      `${name}: every egress rule names where to and which ports (none: anywhere, any port)`);
    if (isDns(rule)) {
      for (const peer of rule.to ?? []) {
        expect(namespaceNamed(peer.namespaceSelector) === "kube-system" && Object.keys(peer.podSelector?.matchLabels ?? {}).length > 0,
          `${name}: DNS only to kube-system's DNS pods`);
      }
      continue;
    }
    for (const entry of rule.ports ?? []) {
      expect(entry.protocol === "UDP" && allowedPorts.includes(entry.port) && entry.endPort === undefined,
        `${name}: egress only UDP to the ports --allow allows (${allowedPorts.join(", ")}), and DNS`);
    }
    const udpPorts = (rule.ports ?? []).filter((entry) => entry.protocol === "UDP").map((entry) => entry.port);
    for (const peer of rule.to ?? []) {
      if (peer.ipBlock) {
        const cidr = peer.ipBlock.cidr;
        const itsPorts = portsByCidr.get(cidr);
        expect(itsPorts !== undefined && !peer.ipBlock.except,
          `${name}: egress to ${cidr} inside --allow (${allowed.map((entry) => entry.text).join(", ")})`);
        for (const port of itsPorts ? udpPorts : []) {
          expect(itsPorts.includes(port), `${name}: egress to ${cidr} only at the ports --allow allows there (${itsPorts.join(", ")})`);
          letOut.add(`${cidr} ${port}`);
        }
      } else {
        // The echo's pods of this namespace, which a Service's address turns into.
        expect(!peer.namespaceSelector && peer.podSelector &&
          echoDeployments.every((echo) => selects(peer.podSelector, podLabels(echo))),
        `${name}: an egress pod selector selects the echo's pods of its own namespace`);
      }
    }
  }
  for (const entry of allowed) {
    for (const port of entry.ports ?? []) {
      const cidr = asCidr(entry.prefix);
      expect(letOut.has(`${cidr} ${port}`), `${name}: --allow ${entry.text} is let out by the NetworkPolicy (ipBlock ${cidr}, UDP ${port})`);
    }
  }
  const dns = egress.filter(isDns).flatMap((rule) => rule.ports.map((entry) => entry.protocol ?? "TCP"));
  expect(dns.includes("UDP") && dns.includes("TCP"), `${name}: DNS over UDP and TCP 53`);
};

// The package's example of modules, which the cluster's file keeps in step with.
const shippedPath = options["--shipped-modules"];
const shipped = shippedPath && parse(readFileSync(shippedPath, "utf8"), { uniqueKeys: true });

// The endpoint's modules: --config names a file of a ConfigMap here, mounted whole (a change
// reaches it) and read-only, readable by the pod's non-root user, and the file is YAML with
// modules:. Returns the modules by name ({ default: {} } alone without --config, where every
// value is the default), or undefined where the file cannot be read from here.
const exporterModules = (deployment, name) => {
  const pod = podOf(deployment);
  const container = pod.containers[0];
  const configs = optionValues(argsOf(container), "--config");
  expect(configs.length === 1, `${name}: --config given once (without it the endpoint knows the module default alone)`);
  if (configs.length === 0) return { default: {} };
  if (configs.length > 1) return undefined;
  const file = posix.normalize(configs[0]);
  expect(posix.isAbsolute(file), `${name}: --config ${file} an absolute path`);
  // The innermost mount holding the file, as the runtime stacks them.
  const mount = (container.volumeMounts ?? [])
    .filter((candidate) => file === candidate.mountPath || file.startsWith(`${candidate.mountPath.replace(/\/$/, "")}/`))
    .sort((a, b) => b.mountPath.length - a.mountPath.length)[0];
  const volume = mount && (pod.volumes ?? []).find((candidate) => candidate.name === mount.name);
  expect(volume?.configMap, `${name}: --config ${file} is a file of a ConfigMap volume mounted in the container`);
  if (!volume?.configMap) return undefined;
  const source = volume.configMap;
  expect(mount.readOnly === true, `${name}: the ConfigMap volume ${mount.name} mounted read-only`);
  expect(mount.subPath === undefined && mount.subPathExpr === undefined,
    `${name}: the ConfigMap volume ${mount.name} mounted whole, not by subPath (which never sees a changed ConfigMap)`);
  expect(source.optional !== true, `${name}: the ConfigMap volume ${mount.name} not optional (without its file the endpoint does not start)`);
  // Its path inside the volume: a key's name, or an item's path when items are listed.
  const path = mount.subPath ?? posix.relative(mount.mountPath, file);
  const item = (source.items ?? []).find((candidate) => posix.normalize(candidate.path) === path);
  const key = source.items ? item?.key : path;
  expect(key !== undefined, `${name}: --config ${file} is one of the items of the ConfigMap volume ${mount.name}`);
  if (key === undefined) return undefined;
  // ConfigMap files are root's (group fsGroup's, where set).
  const mode = item?.mode ?? source.defaultMode ?? 0o644;
  expect((mode & 0o004) !== 0 || (pod.securityContext?.fsGroup !== undefined && (mode & 0o040) !== 0),
    `${name}: --config ${file} readable by the pod's non-root user (mode 0${mode.toString(8)}: read for others, or for the group with fsGroup)`);

  const configMap = objects.find((object) => object?.kind === "ConfigMap" && object.metadata?.name === source.name);
  const text = configMap?.data?.[key];
  expect(typeof text === "string", `${name}: a ConfigMap ${source.name} here whose data has the key ${key}, which --config ${file} reads`);
  if (typeof text !== "string") return undefined;
  if (options["--config-out"]) {
    mkdirSync(options["--config-out"], { recursive: true });
    writeFileSync(join(options["--config-out"], `${deployment.metadata.name}.yml`), text);
  }
  const where = `ConfigMap ${source.name}, ${key}`;
  let config;
  try {
    config = parse(text, { uniqueKeys: true });
  } catch (error) {
    expect(false, `${where}: YAML (${error.message.split("\n")[0]})`);
    return undefined;
  }
  const modules = config?.modules;
  const isMapping = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  expect(isMapping(modules) && Object.keys(modules).length > 0 && Object.values(modules).every(isMapping),
    `${where}: modules: with at least one module, each a mapping of its keys`);
  if (!isMapping(modules)) return undefined;
  for (const [module, values] of Object.entries(shipped?.modules ?? {})) {
    if (module in modules) {
      expect(isDeepStrictEqual(modules[module], values), `${where}: module ${module} as ${shippedPath} has it`);
    }
  }
  return modules;
};

// The probe endpoint: HTTP inside the cluster, probes of its own HTTP side, targets limited, and
// modules to probe with. Returns its modules by name (undefined: unknown).
const checkExporter = (deployment, services, budgets, policies, echoDeployments) => {
  const name = `Deployment ${deployment.metadata?.name}`;
  const container = podOf(deployment).containers[0];
  // The README's scrape job and the Probe reach it as ramblet-ping-exporter, on port 9597.
  const servePort = checkServing(deployment, services, budgets, "ramblet-ping-exporter", 9597);
  const allowed = optionValues(argsOf(container), "--allow").map(allowEntry);
  // Without --allow every target is refused: the endpoint would answer 403 and nothing else.
  expect(allowed.length > 0, `${name}: at least one --allow`);
  for (const entry of allowed) {
    expect(isPrefix(entry.prefix), `${name}: --allow ${entry.text} is an address prefix`);
    expect(entry.ports !== undefined, `${name}: --allow ${entry.text}: ports 1 to 65535`);
  }
  checkExporterPolicies(name, container, servePort, allowed, policies, echoDeployments);
  return exporterModules(deployment, name);
};

// The prober: the same HTTP side, and targets of its own to probe.
const checkProber = (deployment, itsServices, budgets) => {
  const name = `Deployment ${deployment.metadata?.name}`;
  const container = podOf(deployment).containers[0];
  checkServing(deployment, itsServices, budgets, "ramblet-ping-prober", 9597);
  for (const target of targetsOf(argsOf(container))) checkServiceTarget(name, target, services);
};

// Durations as Prometheus writes them ("15s", "1m30s", "500ms"), in seconds.
const seconds = (text) => {
  const parts = [...(text ?? "").matchAll(/(\d+)(ms|s|m|h)/g)];
  if (parts.length === 0 || parts.map((part) => part[0]).join("") !== text) return undefined;
  const unit = { ms: 0.001, s: 1, m: 60, h: 3600 };
  return parts.reduce((sum, [, value, name]) => sum + Number(value) * unit[name], 0);
};
const checkTimeout = (where, interval, timeout) => {
  if (timeout === undefined) return;
  expect(seconds(timeout) !== undefined && (interval === undefined || seconds(timeout) <= seconds(interval)),
    `${where}: a scrapeTimeout no longer than its interval`);
};

const deployments = objects.filter((object) => object?.kind === "Deployment");
const services = objects.filter((object) => object?.kind === "Service");
const budgets = objects.filter((object) => object?.kind === "PodDisruptionBudget");
const policies = objects.filter((object) => object?.kind === "NetworkPolicy");
const probes = objects.filter((object) => object?.kind === "Probe");
const monitors = objects.filter((object) => object?.kind === "ServiceMonitor");
expect(deployments.length > 0, "a Deployment");
const podLabels = (deployment) => desired(deployment)?.template?.metadata?.labels ?? {};
const firstContainer = (deployment) => podOf(deployment)?.containers?.[0];
const roleOfDeployment = (deployment) => roleOf(firstContainer(deployment));
const echoDeployments = deployments.filter((deployment) => firstContainer(deployment) && roleOfDeployment(deployment) === "echo");
const modulesOf = new Map(); // a probe endpoint's Deployment: its modules by name
for (const deployment of deployments) {
  const name = `Deployment ${deployment.metadata?.name}`;
  const containers = podOf(deployment)?.containers ?? [];
  if (containers.length === 0) {
    expect(false, `${name}: a container`);
    continue;
  }
  const labels = podLabels(deployment);
  expect(selects(desired(deployment)?.selector, labels), `${name}: its selector to match its own pods`);
  const itsServices = services.filter((service) => selectsByMap(desired(service)?.selector, labels));
  const itsBudgets = budgets.filter((budget) => selects(desired(budget)?.selector, labels));
  const itsPolicies = policies.filter((policy) => selects(desired(policy)?.podSelector, labels));
  const role = roleOf(containers[0]);
  if (role === "echo") checkEcho(deployment, itsServices, itsBudgets);
  else if (role === "exporter") modulesOf.set(deployment, checkExporter(deployment, itsServices, itsBudgets, itsPolicies, echoDeployments));
  else if (role === "prober") checkProber(deployment, itsServices, itsBudgets);
  else expect(false, `${name}: runs the echo service (the image's entry point) or ramblet-ping --serve`);
  const what = { echo: "the echo service", exporter: "the probe endpoint", prober: "ramblet-ping probing its targets" };
  console.log(`${manifestPath}: ${name} runs ${what[role] ?? "something else"}`);
}
// A Service, budget or policy that selects none of these pods protects or serves nothing.
for (const object of [...services, ...budgets, ...policies]) {
  const matches = deployments.some((deployment) =>
    object.kind === "Service"
      ? selectsByMap(desired(object)?.selector, podLabels(deployment))
      : selects(object.kind === "NetworkPolicy" ? desired(object)?.podSelector : desired(object)?.selector, podLabels(deployment)));
  expect(matches, `${object.kind} ${object.metadata?.name}: selects the pods of a Deployment here`);
}
// The Deployments of a role whose pods a Service selects.
const servedBy = (service, role) =>
  deployments.filter((deployment) => roleOfDeployment(deployment) === role && selectsByMap(desired(service)?.selector, podLabels(deployment)));

// A Probe: Prometheus asks the probe endpoint's Service for /probe of each target, with a module.
for (const probe of probes) {
  const where = `Probe ${probe.metadata?.name}`;
  const prober = desired(probe)?.prober;
  expect(prober?.path === "/probe", `${where}: prober path /probe`);
  expect((prober?.scheme ?? "http") === "http", `${where}: prober scheme http`);
  // Prometheus runs in a namespace of its own: a Service's short name would not resolve there.
  const url = serviceAddress(prober?.url);
  expect(url?.namespace !== undefined && url?.port !== undefined,
    `${where}: prober url SERVICE.NAMESPACE.svc:PORT, which Prometheus resolves from its own namespace`);
  if (url?.namespace !== undefined && namespace !== undefined) {
    expect(url.namespace === namespace, `${where}: prober url in the namespace ${namespace}`);
  }
  const service = url && services.find((candidate) => candidate.metadata?.name === url.service);
  const endpoints = service ? servedBy(service, "exporter") : [];
  expect(endpoints.length > 0, `${where}: prober url names the Service of a probe endpoint here`);
  if (endpoints.length > 0 && url.port !== undefined) {
    const port = (desired(service).ports ?? []).find((entry) => entry.port === url.port && (entry.protocol ?? "TCP") === "TCP");
    const container = firstContainer(endpoints[0]);
    const servePort = Number(/:(\d+)$/.exec(optionValues(argsOf(container), "--serve")[0] ?? "")?.[1]);
    expect(port && containerPort(container, port.targetPort ?? port.port)?.containerPort === servePort,
      `${where}: prober url port ${url.port} leads to the endpoint's --serve port`);
  }
  expect(desired(probe)?.jobName === "ramblet-udp", `${where}: jobName ramblet-udp, the job the alert rules name`);
  expect(typeof desired(probe)?.module === "string" && desired(probe).module.length > 0, `${where}: a module`);
  // A module the endpoint lacks is answered 400 at every scrape; the one it has must end its
  // probe within the scrape's timeout, less the half second the endpoint keeps for its answer.
  const modules = endpoints.length > 0 ? modulesOf.get(endpoints[0]) : undefined;
  if (modules && typeof desired(probe)?.module === "string") {
    const module = desired(probe).module;
    expect(Object.hasOwn(modules, module),
      `${where}: module ${module} is one of the endpoint's modules (${Object.keys(modules).join(", ")})`);
    const values = Object.hasOwn(modules, module) ? modules[module] : undefined;
    const timeout = seconds(desired(probe).scrapeTimeout);
    if (values && timeout !== undefined) {
      const count = values.count ?? 3;
      const interval = probeSeconds(values.interval ?? "100ms");
      const wait = probeSeconds(values.wait ?? "1s");
      expect(count * interval + wait <= timeout - 0.5,
        `${where}: module ${module}'s probe (${count} × ${values.interval ?? "100ms"} + ${values.wait ?? "1s"}) ends within the scrapeTimeout ${desired(probe).scrapeTimeout} less half a second`);
    }
  }
  const targets = desired(probe)?.targets?.staticConfig?.static ?? [];
  expect(targets.length > 0 || desired(probe)?.targets?.ingress, `${where}: targets to probe`);
  for (const target of targets) checkServiceTarget(where, target, services);
  checkTimeout(where, desired(probe)?.interval, desired(probe)?.scrapeTimeout);
}

// A ServiceMonitor: Prometheus scrapes /metrics of the prober's Service, by its port's name.
for (const monitor of monitors) {
  const where = `ServiceMonitor ${monitor.metadata?.name}`;
  // A kustomization's namespace does not reach into a selector: its own namespace, unnamed, does.
  expect(desired(monitor)?.namespaceSelector === undefined, `${where}: no namespaceSelector (the Services of its own namespace)`);
  const selected = services.filter((service) => selects(desired(monitor)?.selector, service.metadata?.labels ?? {}));
  const serving = (service) => servedBy(service, "prober").length + servedBy(service, "exporter").length > 0;
  expect(selected.length > 0 && selected.every(serving), `${where}: selects only Services of ramblet-ping --serve`);
  expect(selected.some((service) => servedBy(service, "prober").length > 0), `${where}: selects the prober's Service`);
  const endpoints = desired(monitor)?.endpoints ?? [];
  expect(endpoints.length > 0, `${where}: an endpoint`);
  for (const endpoint of endpoints) {
    for (const service of selected) {
      expect((desired(service)?.ports ?? []).some((entry) => entry.name === endpoint.port),
        `${where}: endpoint port ${endpoint.port} names a port of Service ${service.metadata?.name}`);
    }
    // The job label is the Service's name unless a relabeling (or jobLabel) sets it.
    const job = (endpoint.relabelings ?? [])
      .filter((rule) => rule.targetLabel === "job" && !(rule.sourceLabels ?? []).length &&
        (rule.action ?? "replace").toLowerCase() === "replace")
      .map((rule) => rule.replacement).pop();
    expect(job === "ramblet-prober", `${where}: job ramblet-prober, the job the alert rules name`);
    expect((endpoint.path ?? "/metrics") === "/metrics", `${where}: endpoint path /metrics`);
    expect((endpoint.scheme ?? "http") === "http", `${where}: endpoint scheme http`);
    checkTimeout(where, endpoint.interval, endpoint.scrapeTimeout);
  }
}

// A kustomization's output: its namespace on every object, and one Namespace of that name.
if (namespace !== undefined) {
  for (const object of objects) {
    if (object?.kind === "Namespace") {
      expect(object.metadata?.name === namespace, `Namespace ${object.metadata?.name}: named ${namespace}`);
    } else {
      expect(object?.metadata?.namespace === namespace, `${object?.kind} ${object?.metadata?.name}: in the namespace ${namespace}`);
    }
  }
  expect(objects.filter((object) => object?.kind === "Namespace").length === 1, `one Namespace, ${namespace}`);
}

// Each object as a literal of its interface: a misspelled or unknown field is a type error.
const lines = [];
models.forEach((model, index) => {
  if (!model) return;
  lines.push(`import type { I${model.kind} as T${index} } from ${JSON.stringify(model.module)};`);
});
models.forEach((model, index) => {
  if (!model) return;
  lines.push(`export const object${index}: T${index} = ${JSON.stringify(model.object, null, 2)};`);
});
writeFileSync(outPath, lines.join("\n") + "\n");

if (problems.length > 0) {
  for (const problem of problems) console.error(`${manifestPath}: ${problem}`);
  process.exit(1);
}
console.log(`${manifestPath}: ${objects.length} objects valid at run time`);
