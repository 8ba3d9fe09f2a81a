// SPDX-License-Identifier: MIT
#include "moduleconfig.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "errnotext.hpp"
#include "fd.hpp"
#include "quote.hpp"
#include "ranges.hpp"

namespace ramblet {

namespace {

constexpr std::string_view topKeys = "modules, limits";
constexpr std::string_view limitKeys = "probe_bytes, bytes_per_second";
constexpr WholeRange limitRange{1, 1'000'000'000'000};
constexpr RangeWording limitWording{.minusIsNumber = false, .showsRange = true, .durationExamples = ""};

// A refusal on the way: the node it is about (for its line) and why.
struct Fault {
    YAML::Mark mark;
    std::string why;
};

using Checked = std::expected<void, Fault>;

std::unexpected<Fault> fault(const YAML::Node& node, std::string why) { return std::unexpected(Fault{node.Mark(), std::move(why)}); }

std::string kindText(const YAML::Node& node) {
    if (node.IsSequence()) return "a list";
    if (node.IsMap()) return "a mapping";
    return "no value";
}

// Where a fault about `value` is told: a value left empty has no place of its own, its key's
// line says where.
YAML::Mark placeOf(const YAML::Node& key, const YAML::Node& value) {
    return value.IsNull() || value.Mark().is_null() ? key.Mark() : value.Mark();
}

// The scalar a key holds, as written; refused for a list, a mapping, or nothing.
std::expected<std::string, Fault> scalarOf(const YAML::Node& key, const YAML::Node& value, std::string_view what) {
    if (value.IsScalar()) return value.Scalar();
    if (value.IsNull()) return std::unexpected(Fault{placeOf(key, value), std::string(what) + ": no value given"});
    return std::unexpected(Fault{placeOf(key, value), std::string(what) + ": " + kindText(value) + " where a value goes"});
}

// Calls `each` for every key of `map` and its value, in the file's order, with the key's text;
// a key that is not a name, or is given twice, is refused, named after `kind` ("module ").
Checked forEachKey(const YAML::Node& map, std::string_view kind,
                   const std::function<Checked(const YAML::Node& key, const std::string& name, const YAML::Node& value)>& each) {
    std::map<std::string, int> seen;  // each name, and the line it was first on
    for (const auto& entry : map) {
        const YAML::Node& key = entry.first;
        if (!key.IsScalar() || key.Scalar().empty())
            return fault(key, "a key is a name, not " + (key.IsScalar() ? std::string("empty") : kindText(key)));
        const std::string& name = key.Scalar();
        const auto [earlier, first] = seen.emplace(name, key.Mark().line);
        if (!first)
            return fault(key, std::string(kind) + printableHost(name) + ": given more than once (first on line " +
                                  std::to_string(earlier->second + 1) + ")");
        if (const auto taken = each(key, name, entry.second); !taken) return taken;
    }
    return {};
}

// `map` must be a mapping (or, where `emptyIsNone`, nothing at all).
Checked mustBeMap(const YAML::Node& key, const YAML::Node& map, std::string_view what, bool emptyIsNone) {
    if (map.IsMap() || (emptyIsNone && map.IsNull())) return {};
    return std::unexpected(Fault{placeOf(key, map), std::string(what) + ": " + (map.IsScalar() ? "a value" : kindText(map)) +
                                                   " where a mapping of keys goes"});
}

Checked readOverrides(const YAML::Node& key, const YAML::Node& list, ProbeModule& module) {
    if (!list.IsSequence()) {
        return std::unexpected(Fault{placeOf(key, list), "overrides: a list such as [count, interval], or [] for none"});
    }
    module.overrides = 0;
    for (const YAML::Node& item : list) {
        const auto name = scalarOf(key, item, "overrides");
        if (!name) return std::unexpected(name.error());
        bool known = false;
        for (std::size_t i = 0; i < overridableKeys.size(); ++i) {
            if (overridableKeys[i] != *name) continue;
            known = true;
            if ((module.overrides >> i) & 1) return fault(item, "overrides: " + *name + " given more than once");
            module.overrides = static_cast<std::uint8_t>(module.overrides | (1u << i));
        }
        if (!known) {
            std::string names;
            for (const std::string_view each : overridableKeys) names += (names.empty() ? "" : ", ") + std::string(each);
            return fault(item, "overrides: " + quote(*name) + " is no query parameter a module sets (" + names + ")");
        }
    }
    return {};
}

Checked readModule(const YAML::Node& key, const std::string& name, const YAML::Node& body, ModuleConfig& config) {
    // A name is asked for in a query (module=NAME) and shown in a line: a short word, not a text.
    if (name.size() > mostModuleNameBytes)
        return fault(key, "module " + printableHost(name.substr(0, 32)) + "...: a name of more than " +
                              std::to_string(mostModuleNameBytes) + " bytes");
    const std::string what = "module " + printableHost(name);
    ProbeModule module{name, ProbePlan{}, 0};
    module.values.module = name;
    if (const auto map = mustBeMap(key, body, what, true); !map) return map;
    if (body.IsMap()) {
        const auto read = forEachKey(body, "", [&](const YAML::Node& valueKey, const std::string& valueName, const YAML::Node& value) -> Checked {
            if (valueName == "overrides") return readOverrides(valueKey, value, module);
            // Named as written, shown as printableHost shows it: a key may be any text, a line break too.
            const auto text = scalarOf(valueKey, value, printableHost(valueName));
            if (!text) return std::unexpected(text.error());
            if (const auto set = setModuleValue(module.values, valueName, *text); !set) return fault(valueKey, set.error());
            return {};
        });
        if (!read) return std::unexpected(Fault{read.error().mark, what + ": " + read.error().why});
    }
    if (const auto together = checkModuleValues(module.values); !together) return fault(key, what + ": " + together.error());
    config.modules.push_back(std::move(module));
    return {};
}

Checked readLimits(const YAML::Node& key, const YAML::Node& body, SendLimits& limits) {
    if (const auto map = mustBeMap(key, body, "limits", true); !map) return map;
    if (!body.IsMap()) return {};
    const auto read = forEachKey(body, "", [&](const YAML::Node& limitKey, const std::string& name, const YAML::Node& value) -> Checked {
        std::uint64_t* field = name == "probe_bytes" ? &limits.probeBytes : name == "bytes_per_second" ? &limits.bytesPerSecond : nullptr;
        if (!field) return fault(limitKey, "unknown key " + quote(name) + " (known: " + std::string(limitKeys) + ")");
        const auto text = scalarOf(limitKey, value, name);
        if (!text) return std::unexpected(text.error());
        const auto number = wholeNumberIn(name, *text, limitRange, limitWording);
        if (!number) return fault(limitKey, number.error());
        *field = static_cast<std::uint64_t>(*number);
        return {};
    });
    if (!read) return std::unexpected(Fault{read.error().mark, "limits: " + read.error().why});
    return {};
}

Checked readConfig(const YAML::Node& root, ModuleConfig& config) {
    if (!root.IsMap())
        return fault(root, "the file is a mapping that starts with modules:, not " +
                               (root.IsScalar() ? "a value" : kindText(root)));
    bool modulesGiven = false;
    const auto read = forEachKey(root, "", [&](const YAML::Node& key, const std::string& name, const YAML::Node& value) -> Checked {
        if (name == "limits") return readLimits(key, value, config.limits);
        if (name != "modules") return fault(key, "unknown key " + quote(name) + " (known: " + std::string(topKeys) + ")");
        modulesGiven = true;
        if (const auto map = mustBeMap(key, value, "modules", false); !map) return map;
        return forEachKey(value, "module ", [&](const YAML::Node& moduleKey, const std::string& moduleName, const YAML::Node& body) {
            return readModule(moduleKey, moduleName, body, config);
        });
    });
    if (!read) return read;
    if (!modulesGiven) return fault(root, "no modules: the file starts with modules:, a module under it");
    if (config.modules.empty()) return fault(root, "modules: none given");
    return {};
}

// Where the documents of a YAML text start, and their top nodes, read without building them.
// yaml-cpp's LoadAll takes documents for as long as its parser hands them over, and past a ','
// outside any [ ] or { } that is for ever: each an empty document at that same ',', none consuming
// it. yaml-cpp's parser speaks only to a handler of its events, so this one is a subclass of it.
struct DocumentMarks final : YAML::EventHandler {
    std::vector<YAML::Mark> starts, tops;
    void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override { node(mark); }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnMapEnd() override {}
    void node(const YAML::Mark& mark) {
        if (tops.size() < starts.size()) tops.push_back(mark);
    }
};

// The marks of the text's first three documents at most: enough to tell one document from two,
// and to meet a ',' that stops the parser (two documents starting at the same place). Throws
// YAML::Exception for text that is not YAML, as YAML::Load does.
DocumentMarks firstDocuments(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentMarks documents;
    while (documents.starts.size() < 3 && parser.HandleNextDocument(documents)) {
    }
    return documents;
}

std::string placeText(std::string_view fileName, const YAML::Mark& mark) {
    const std::string file = printableHost(fileName);
    return mark.is_null() ? file + ": " : file + ":" + std::to_string(mark.line + 1) + ": ";
}

}  // namespace

ModuleConfig builtInConfig() { return {{defaultModule()}, SendLimits{}}; }

std::expected<ModuleConfig, std::string> parseModuleConfig(std::string_view text, std::string_view fileName) {
    ModuleConfig config;
    try {
        const std::string whole(text);
        const DocumentMarks documents = firstDocuments(whole);
        const std::vector<YAML::Mark>& starts = documents.starts;
        for (std::size_t i = 1; i < starts.size(); ++i)
            if (starts[i].pos == starts[i - 1].pos)
                return std::unexpected(placeText(fileName, starts[i]) + "not YAML: ',' outside a [list] or {mapping}");
        const YAML::Node root = starts.empty() ? YAML::Node() : YAML::Load(whole);
        if (root.IsNull()) return std::unexpected(printableHost(fileName) + ": empty: a file of modules starts with modules:");
        if (starts.size() > 1)
            return std::unexpected(placeText(fileName, documents.tops.at(1)) + "a second document: the file is one");
        if (const auto read = readConfig(root, config); !read)
            return std::unexpected(placeText(fileName, read.error().mark) + read.error().why);
    } catch (const YAML::Exception& error) {
        return std::unexpected(placeText(fileName, error.mark) + "not YAML: " + error.msg);
    }
    return config;
}

std::expected<ModuleConfig, std::string> readModuleConfig(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected("cannot read " + printableHost(path) + ": " + errnoText(errno));
    std::string text;
    char chunk[65536];
    // Bounded: each round adds bytes, and past the most a file of modules may hold it stops.
    while (text.size() <= mostConfigBytes) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected("cannot read " + printableHost(path) + ": " + errnoText(errno));
        if (got == 0) return parseModuleConfig(text, path);
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return std::unexpected(printableHost(path) + ": larger than " + std::to_string(mostConfigBytes) +
                           " bytes: no file of modules is that long");
}

std::string configText(const ModuleConfig& config) {
    return std::to_string(config.modules.size()) + (config.modules.size() == 1 ? " module: " : " modules: ") +
           moduleNamesText(config.modules) + "; at most " + std::to_string(config.limits.probeBytes) + " bytes a probe, " +
           std::to_string(config.limits.bytesPerSecond) + " a second";
}

}  // namespace ramblet
