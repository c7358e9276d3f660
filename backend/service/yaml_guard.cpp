#include "yaml_guard.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orv::service {
namespace {

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Where(const YAML::Mark& mark) {
  return mark.is_null() ? std::string() : " (line " + std::to_string(mark.line + 1) + ")";
}

// Follows the parser's events once, in the document's own size, and adds up what the document would
// be with its aliases expanded: an alias costs what the node it names cost. Throws Refused as soon as
// the budget is passed or an alias names a node that is still open, that is, one that contains it.
class ExpansionMeter : public YAML::EventHandler {
 public:
  explicit ExpansionMeter(const YamlBudget& budget) : budget_(budget) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Leaf(mark, anchor, 0); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    Leaf(mark, anchor, value.size());
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (open_.contains(anchor)) throw Refused("refused: an alias refers to a node that contains it" + Where(mark));
    const auto found = costs_.find(anchor);
    if (found == costs_.end()) throw Refused("refused: an alias refers to no anchor" + Where(mark));
    Add(mark, found->second.nodes, found->second.bytes);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Cost {
    std::size_t nodes = 0, bytes = 0;
  };
  struct Frame {
    YAML::anchor_t anchor;
    Cost before;
  };

  void Add(const YAML::Mark& mark, std::size_t nodes, std::size_t bytes) {
    // Each addend is at most the budget and the totals never pass it, so nothing here overflows.
    total_.nodes += nodes;
    total_.bytes += bytes;
    if (total_.nodes > budget_.nodes)
      throw Refused("refused: the document, aliases expanded, has more than " + std::to_string(budget_.nodes) +
                    " nodes" + Where(mark));
    if (total_.bytes > budget_.scalarBytes)
      throw Refused("refused: the document, aliases expanded, has more than " + std::to_string(budget_.scalarBytes) +
                    " bytes of text" + Where(mark));
  }
  void Leaf(const YAML::Mark& mark, YAML::anchor_t anchor, std::size_t bytes) {
    Add(mark, 1, bytes);
    if (anchor != YAML::NullAnchor) costs_[anchor] = Cost{1, bytes};
  }
  void Open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (static_cast<int>(stack_.size()) >= budget_.depth)
      throw Refused("refused: the document is nested deeper than " + std::to_string(budget_.depth) + " levels" +
                    Where(mark));
    stack_.push_back({anchor, total_});
    Add(mark, 1, 0);
    if (anchor != YAML::NullAnchor) open_.insert(anchor);
  }
  void Close() {
    if (stack_.empty()) return;
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (frame.anchor == YAML::NullAnchor) return;
    open_.erase(frame.anchor);
    costs_[frame.anchor] = Cost{total_.nodes - frame.before.nodes, total_.bytes - frame.before.bytes};
  }

  const YamlBudget budget_;
  Cost total_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Cost> costs_;
  std::unordered_set<YAML::anchor_t> open_;
};

}  // namespace

std::expected<YAML::Node, std::string> LoadBoundedYaml(std::string_view yaml, const YamlBudget& budget) {
  try {
    {
      std::istringstream in{std::string(yaml)};
      YAML::Parser parser(in);
      ExpansionMeter meter(budget);
      parser.HandleNextDocument(meter);
    }
    // Known now to be a tree of bounded size once expanded; the reader builds the same first document.
    return YAML::Load(std::string(yaml));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string YamlKindError(const YAML::Node& node, const std::string& what) {
  return YAML::Exception(node.Mark(), what).what();
}

}  // namespace orv::service
