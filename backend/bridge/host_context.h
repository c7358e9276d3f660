#pragma once

// What a window host hands to the program once its window and web view exist. Below both the window
// hosts and the program's objects that keep it, so that neither has to know the other.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::bridge {

// Sends an event to the page: window.go.events.on(name, handler) calls handler(data) there. Any
// thread, never blocks; an event that no page of the program's own can receive now is dropped.
using PostEvent = std::function<void(std::string_view name, const nlohmann::ordered_json& data)>;

// Handed to the start-up hook once the window and its web view exist.
struct HostContext {
  PostEvent postEvent;
};

}  // namespace orv::bridge
