#pragma once
// Reading YAML that comes from outside (the cloud's configuration, the file on disk) without letting it
// decide how much work the program does. Anchors and aliases make a document a graph: an alias to a
// node that contains it is a cycle that every walk would follow for ever, and a few hundred bytes of
// nested aliases expand to gigabytes ("billion laughs"). Every reader of such a document loads it here.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace orv::service {

struct YamlBudget {
  // Nodes of the document with every alias expanded: mappings, sequences, scalars, keys included.
  std::size_t nodes = 100'000;
  // Bytes of scalar text with every alias expanded.
  std::size_t scalarBytes = 4 << 20;
  // Nesting of mappings and sequences.
  int depth = 64;
};

// The first document of `yaml`, once it is known that walking it, aliases expanded, stays within
// `budget` and never meets an alias to a node that contains it. The error names what was refused, or
// is the YAML reader's own text for a malformed document.
std::expected<YAML::Node, std::string> LoadBoundedYaml(std::string_view yaml, const YamlBudget& budget = {});

// The reader's message format ("yaml-cpp: error at line 1, column 1: <what>") for a node that is of a
// kind the caller cannot use.
std::string YamlKindError(const YAML::Node& node, const std::string& what);

}  // namespace orv::service
