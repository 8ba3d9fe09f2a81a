// SPDX-License-Identifier: MIT
// Reads a Kubernetes manifest and checks it offline against the API's types.
//   node manifest-check.mjs MANIFEST.yaml OUT.ts
// Validates every object against its schema at run time, checks the properties the deployment
// promises (replicas, UDP load balancer, restricted pod, probes, resources), and writes OUT.ts:
// each object as a literal typed by its interface, for `tsc --noEmit`. The run-time validation
// lets unknown fields through; the type check refuses them (excess property checks).
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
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

// What the deployment promises, beyond being well-formed.
const find = (kind) => objects.find((object) => object?.kind === kind);
const expect = (condition, what) => {
  if (!condition) problems.push(`expected: ${what}`);
};
const deployment = find("Deployment");
const service = find("Service");
expect(deployment, "a Deployment");
expect(service, "a Service");
if (deployment && service) {
  const pod = deployment.spec?.template?.spec ?? {};
  const containers = pod.containers ?? [];
  expect(deployment.spec?.replicas === 2, "two replicas");
  expect(service.spec?.type === "LoadBalancer", "a Service of type LoadBalancer");
  expect(service.spec?.externalTrafficPolicy === "Local", "externalTrafficPolicy Local");
  expect(
    (service.spec?.ports ?? []).some((port) => port.protocol === "UDP" && port.port === 9596),
    "the Service on UDP port 9596",
  );
  const labels = deployment.spec?.template?.metadata?.labels ?? {};
  expect(
    Object.entries(service.spec?.selector ?? {}).every(([key, value]) => labels[key] === value),
    "the Service's selector to match the pods",
  );
  expect(containers.length > 0, "a container");
  for (const container of containers) {
    // The "restricted" Pod Security Standard, container settings over the pod's.
    const security = { ...pod.securityContext, ...container.securityContext };
    const name = `container ${container.name}`;
    expect(security.runAsNonRoot === true, `${name}: runAsNonRoot`);
    expect(Number.isInteger(security.runAsUser) && security.runAsUser > 0, `${name}: a numeric non-root runAsUser`);
    expect(container.securityContext?.readOnlyRootFilesystem === true, `${name}: a read-only root file system`);
    expect(container.securityContext?.allowPrivilegeEscalation === false, `${name}: no privilege escalation`);
    expect((container.securityContext?.capabilities?.drop ?? []).includes("ALL"), `${name}: every capability dropped`);
    expect(
      ["RuntimeDefault", "Localhost"].includes(security.seccompProfile?.type),
      `${name}: the runtime's default seccomp profile`,
    );
    for (const probe of ["livenessProbe", "readinessProbe"]) {
      const command = container[probe]?.exec?.command ?? [];
      expect(command[0] === "ramblet-ping", `${name}: ${probe} runs ramblet-ping`);
      // The probe must outlast ramblet-ping's own wait (-W, 1 s unless longer).
      expect((container[probe]?.timeoutSeconds ?? 1) > 1, `${name}: ${probe} timeout above 1 s`);
    }
    for (const kind of ["requests", "limits"]) {
      for (const resource of ["cpu", "memory"]) {
        expect(container.resources?.[kind]?.[resource] !== undefined, `${name}: a ${resource} ${kind.replace(/s$/, "")}`);
      }
    }
  }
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
