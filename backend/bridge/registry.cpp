/*
 * Fills and searches the sorted map through which calls find their method.
 */
#include "registry.h"

namespace orv::bridge {

void Registry::Add(std::string dottedName, Method method) {
  // A name added twice keeps the later method.
  methods_.insert_or_assign(std::move(dottedName), std::move(method));
}

const Method* Registry::Find(std::string_view dottedName) const {
  auto it = methods_.find(dottedName);
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace orv::bridge
