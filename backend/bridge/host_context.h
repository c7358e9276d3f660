#pragma once

// What a window host hands to the program once its window and web view exist. Below both the window
// hosts and the program's objects that keep it, so that neither has to know the other.

#include <functional>

namespace orv::bridge {

// The one way onto the window's thread: runs `work` there, soon, in the order handed over.
using Dispatch = std::function<void(std::function<void()>)>;

// Handed to the start-up hook once the window and its web view exist.
struct HostContext {
  Dispatch dispatch;
};

}  // namespace orv::bridge
