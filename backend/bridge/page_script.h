#pragma once
// The script inserted at the head of the index page: window.go with every bound method, and the
// transport that carries calls, answers and events between the page and its host.

#include <string>
#include <string_view>

#include "registry.h"

namespace orv::bridge {

// How the page script talks to the host: a JS expression whose value is {send(message), listen()} or
// {ask(message), listen()}. send hands a call message (a string) to the host, and the answer comes
// back through window.__orvBridge.answer(message); ask hands it over and returns a promise of the
// answer. listen starts the host's events, once, when the page first subscribes. Events come back
// through window.__orvBridge.answer(message). Answers and events are strings or parsed objects.
// window.webkit.messageHandlers.<name>, registered with a reply: ask's answer is the reply string.
std::string WebKitTransport(std::string_view handlerName);
// window.chrome.webview.postMessage; the host posts each answer back as a JSON web message.
std::string WebView2Transport();
// POST /bridge/call with X-Bridge-Token: the same call message as the windows', answered with the
// answer message; events from GET /bridge/events (with the token), one "data: <event>" block each.
std::string HttpTransport(std::string_view token);

// The script inserted at the head of the index page (page_script.js): defines
// window.go.<package>.<Object>.<Method> for every bound method, each returning a promise, and
// window.go.events.on(name, handler) for the host's events.
std::string PageScript(const Registry& registry, std::string_view transport);

}  // namespace orv::bridge
