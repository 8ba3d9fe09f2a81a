// SPDX-License-Identifier: MIT
// Reads a Kubernetes manifest and checks it offline against the API's types.
//   node manifest-check.mjs MANIFEST.yaml OUT.ts
// Validates every object against its schema at run time; tells what each Deployment runs (the
// echo service, or ramblet-ping as a probe endpoint) by its container's command, and checks what
// that one promises, together with the Services and disruption budgets that select its pods;
// then writes OUT.ts: each object as a literal typed by its interface, for `tsc --noEmit`. The
// run-time validation lets unknown fields through; the type check refuses them (excess property
// checks).
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { isIP } from "node:net";
import { parseAllDocuments } from "yaml";

const require = createRequire(import.meta.url);
const [manifestPath, outPath] = process.argv.slice(2);
if (!manifestPath || !outPath) {
  console.error("usage: manifest-check.mjs MANIFEST.yaml OUT.ts");
  process.exit(2);
}

const problems = [];
const documents = parseAllDocuments(readFileSync(manifestPath, "utf8"), { uniqueKeys: true });
const objects = [];
for (const document of documents) {
  for (const error of [...document.errors, ...document.warnings]) problems.push(`YAML: ${error.message}`);
  const object = document.toJS();
  if (object !== null && object !== undefined) objects.push(object);
}

// kubernetes-models lays its types out as API version / kind ("v1/Service", "apps/v1/Deployment").
const models = objects.map((object, index) => {
  const where = `object ${index + 1} (${object?.kind ?? "no kind"})`;
  if (typeof object?.apiVersion !== "string" || typeof object?.kind !== "string") {
    problems.push(`${where}: no apiVersion or kind`);
    return null;
  }
  const module = `kubernetes-models/${object.apiVersion}/${object.kind}`;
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

// How many pods a budget lets go at once with this many replicas (percentages round up, as the
// disruption controller rounds them).
const disruptionsAllowed = (budget, replicas) => {
  const scaled = (value) =>
    typeof value === "string" && value.endsWith("%") ? Math.ceil((replicas * Number(value.slice(0, -1))) / 100) : value;
  if (budget.spec?.maxUnavailable !== undefined) return scaled(budget.spec.maxUnavailable);
  if (budget.spec?.minAvailable !== undefined) return replicas - scaled(budget.spec.minAvailable);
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

// The image's entry point is the service; a container that names ramblet-ping with --serve is the
// probe endpoint.
const roleOf = (container) => {
  const command = container?.command;
  if (command === undefined || command[0] === "ramblet") return "echo";
  if (command[0] === "ramblet-ping" && optionValues([...command.slice(1), ...(container.args ?? [])], "--serve").length > 0) {
    return "exporter";
  }
  return "unknown";
};

// The echo: UDP 9596 behind a load balancer, exec probes over the pod's loopback, and enough
// replicas on enough nodes that a drain or a lost node leaves one answering.
const checkEcho = (deployment, services, budgets) => {
  const name = `Deployment ${deployment.metadata?.name}`;
  const pod = deployment.spec?.template?.spec ?? {};
  const labels = deployment.spec?.template?.metadata?.labels ?? {};
  const container = pod.containers[0];
  const replicas = deployment.spec?.replicas ?? 1;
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
    expect(service.spec?.type === "LoadBalancer", "Service ramblet: of type LoadBalancer");
    expect(service.spec?.externalTrafficPolicy === "Local", "Service ramblet: externalTrafficPolicy Local");
    expect(service.spec?.ipFamilyPolicy === "PreferDualStack", "Service ramblet: ipFamilyPolicy PreferDualStack");
    const port = (service.spec?.ports ?? []).find((entry) => entry.port === 9596 && entry.protocol === "UDP");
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
    expect(sameSelector(budget.spec?.selector, deployment.spec?.selector), `${where}: the Deployment's own selector`);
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

// The probe endpoint: HTTP inside the cluster, probes of its own HTTP side, and targets limited.
const checkExporter = (deployment, services, budgets) => {
  const name = `Deployment ${deployment.metadata?.name}`;
  const pod = deployment.spec?.template?.spec ?? {};
  const container = pod.containers[0];
  expect(pod.containers.length === 1, `${name}: one container`);
  checkPodBasics(pod, container, `${name}, container ${container.name}`);
  const args = [...container.command.slice(1), ...(container.args ?? [])];
  const serve = optionValues(args, "--serve");
  expect(serve.length === 1, `${name}: --serve given once`);
  const servePort = Number(/:(\d+)$/.exec(serve[0] ?? "")?.[1]);
  expect(servePort >= 1 && servePort <= 65535, `${name}: --serve [ADDRESS]:PORT with a port`);
  const allowed = optionValues(args, "--allow");
  // Without --allow every target is refused: the endpoint would answer 403 and nothing else.
  expect(allowed.length > 0, `${name}: at least one --allow`);
  for (const prefix of allowed) expect(isPrefix(prefix), `${name}: --allow ${prefix} is an address prefix`);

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

  // The README's scrape job reaches it as ramblet-ping-exporter.default.svc.cluster.local:9597.
  const service = services.find((candidate) => candidate.metadata?.name === "ramblet-ping-exporter");
  expect(service, `${name}: a Service named ramblet-ping-exporter selecting its pods`);
  if (service) {
    expect((service.spec?.type ?? "ClusterIP") === "ClusterIP", "Service ramblet-ping-exporter: of type ClusterIP");
    const port = (service.spec?.ports ?? []).find((entry) => entry.port === 9597 && (entry.protocol ?? "TCP") === "TCP");
    expect(port, "Service ramblet-ping-exporter: TCP port 9597");
    if (port) {
      const target = containerPort(container, port.targetPort ?? port.port);
      expect(target?.containerPort === servePort, `Service ramblet-ping-exporter: its port leads to the --serve port ${servePort}`);
    }
  }
  expect(budgets.length === 0 || budgets.every((budget) => sameSelector(budget.spec?.selector, deployment.spec?.selector)),
    `${name}: a disruption budget, if any, with the Deployment's own selector`);
};

const deployments = objects.filter((object) => object?.kind === "Deployment");
const services = objects.filter((object) => object?.kind === "Service");
const budgets = objects.filter((object) => object?.kind === "PodDisruptionBudget");
expect(deployments.length > 0, "a Deployment");
const podLabels = (deployment) => deployment.spec?.template?.metadata?.labels ?? {};
for (const deployment of deployments) {
  const name = `Deployment ${deployment.metadata?.name}`;
  const containers = deployment.spec?.template?.spec?.containers ?? [];
  if (containers.length === 0) {
    expect(false, `${name}: a container`);
    continue;
  }
  const labels = podLabels(deployment);
  expect(selects(deployment.spec?.selector, labels), `${name}: its selector to match its own pods`);
  const itsServices = services.filter((service) => selectsByMap(service.spec?.selector, labels));
  const itsBudgets = budgets.filter((budget) => selects(budget.spec?.selector, labels));
  const role = roleOf(containers[0]);
  if (role === "echo") checkEcho(deployment, itsServices, itsBudgets);
  else if (role === "exporter") checkExporter(deployment, itsServices, itsBudgets);
  else expect(false, `${name}: runs the echo service (the image's entry point) or ramblet-ping --serve`);
  console.log(`${manifestPath}: ${name} runs ${{ echo: "the echo service", exporter: "the probe endpoint" }[role] ?? "something else"}`);
}
// A Service or budget that selects none of these pods protects or serves nothing.
for (const object of [...services, ...budgets]) {
  const matches = deployments.some((deployment) =>
    object.kind === "Service"
      ? selectsByMap(object.spec?.selector, podLabels(deployment))
      : selects(object.spec?.selector, podLabels(deployment)));
  expect(matches, `${object.kind} ${object.metadata?.name}: selects the pods of a Deployment here`);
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
