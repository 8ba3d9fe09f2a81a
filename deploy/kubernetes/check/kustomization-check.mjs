// SPDX-License-Identifier: MIT
// Checks the kustomization of the manifests beside it, before kubectl builds it (kubectl refuses
// unknown fields in it, and names it cannot find):
//   node kustomization-check.mjs DIR
// it is a Kustomization setting a namespace; it lists every manifest in DIR once and nothing else,
// so that none is left out of `kubectl apply -k`; and no object in them names a namespace of its
// own, which would win over the kustomization's and split the objects up. Prints the namespace.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { parse, parseAllDocuments } from "yaml";

const [dir] = process.argv.slice(2);
if (!dir) {
  console.error("usage: kustomization-check.mjs DIR");
  process.exit(2);
}
const problems = [];
const expect = (condition, what) => {
  if (!condition) problems.push(`expected: ${what}`);
};

const kustomization = parse(readFileSync(join(dir, "kustomization.yaml"), "utf8"), { uniqueKeys: true }) ?? {};
expect(kustomization.apiVersion === "kustomize.config.k8s.io/v1beta1" && kustomization.kind === "Kustomization",
  "kind Kustomization of kustomize.config.k8s.io/v1beta1");
// A namespace's name is a DNS label.
const namespace = kustomization.namespace;
expect(typeof namespace === "string" && /^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$/.test(namespace), "a namespace, a DNS label");

const resources = kustomization.resources ?? [];
const manifests = readdirSync(dir).filter((name) => /\.ya?ml$/.test(name) && name !== "kustomization.yaml").sort();
for (const manifest of manifests) {
  const count = resources.filter((resource) => resource === manifest).length;
  expect(count === 1, `${manifest} listed once in resources (${count} times)`);
}
for (const resource of resources) {
  expect(manifests.includes(resource), `resource ${resource}: a manifest in ${dir}`);
}

for (const manifest of manifests) {
  for (const document of parseAllDocuments(readFileSync(join(dir, manifest), "utf8"))) {
    const object = document.toJS();
    if (!object) continue;
    expect(object.metadata?.namespace === undefined,
      `${manifest}: ${object.kind} ${object.metadata?.name} names no namespace (it has ${object.metadata?.namespace}; the kustomization sets it)`);
  }
}

if (problems.length > 0) {
  for (const problem of problems) console.error(`${join(dir, "kustomization.yaml")}: ${problem}`);
  process.exit(1);
}
console.error(`${join(dir, "kustomization.yaml")}: namespace ${namespace}, every manifest listed once, none naming a namespace`);
console.log(namespace);
