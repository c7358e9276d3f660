#pragma once
// Helpers for the Windows platform tests: the child helper's path, reading a pipe to its end, a
// one-connection HTTP server on loopback, and replacing an imported function of this executable.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "env.h"
#include "process.h"

namespace orv::test {

inline std::filesystem::path ChildHelper() { return platform::ExecutablePath().parent_path() / "child_helper.exe"; }

inline std::string ReadAll(platform::PipeReader& reader) {
  std::string text;
  char buffer[4096];
  for (;;) {
    auto got = reader.Read(buffer);
    if (!got || *got == 0) return text;
    text.append(buffer, *got);
  }
}

// Accepts one connection on 127.0.0.1, records the raw request (head and body, by Content-Length)
// and answers with `reply`, then closes; with `thenStall` (or an empty reply) it keeps the connection
// open instead until the client gives up.
class OneShotHttpServer {
 public:
  explicit OneShotHttpServer(std::string reply, bool thenStall = false)
      : reply_(std::move(reply)), stall_(thenStall || reply_.empty()) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    received_ = receivedSignal_.get_future().share();
    request_ = std::async(std::launch::async, [this] { return Serve(); });
  }
  ~OneShotHttpServer() {
    closesocket(listener_);  // unblocks an accept that never came
    // Ends a stall (wine's recv does not return on a shutdown from another thread): whoever takes the
    // socket closes it.
    if (const SOCKET client = client_.exchange(INVALID_SOCKET); client != INVALID_SOCKET) closesocket(client);
    if (request_.valid()) request_.wait();
    WSACleanup();
  }
  int port() const { return port_; }
  // The raw request; empty when none arrived within `limit`.
  std::string Request(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (request_.wait_for(limit) != std::future_status::ready) return {};
    return request_.get();
  }
  // True once the whole request has arrived (before the reply goes out); false after 10 s without.
  bool WaitForRequest() { return received_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

 private:
  std::string Serve() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    timeval wait{10, 0};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) return {};
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return {};
    client_ = client;
    DWORD timeout = 10000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::string request;
    char buffer[4096];
    std::size_t expected = std::string::npos;
    while (request.size() < expected) {
      const int got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
      const auto headEnd = request.find("\r\n\r\n");
      if (headEnd != std::string::npos && expected == std::string::npos) {
        std::size_t length = 0;
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < headEnd) length = std::stoul(request.substr(at + 16));
        expected = headEnd + 4 + length;
      }
    }
    receivedSignal_.set_value();
    for (std::size_t sent = 0; sent < reply_.size();) {
      const int n =
          send(client, reply_.data() + sent, static_cast<int>(std::min<std::size_t>(reply_.size() - sent, 1 << 20)), 0);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (stall_) {
      while (recv(client, buffer, sizeof buffer, 0) > 0) {  // until the client closes or 10 s pass
      }
    }
    if (client_.exchange(INVALID_SOCKET) != INVALID_SOCKET) {
      shutdown(client, SD_SEND);
      closesocket(client);
    }
    return request;
  }

  std::string reply_;
  bool stall_;
  SOCKET listener_ = INVALID_SOCKET;
  std::atomic<SOCKET> client_{INVALID_SOCKET};
  int port_ = 0;
  std::promise<void> receivedSignal_;
  std::shared_future<void> received_;
  std::future<std::string> request_;
};

// Replaces this executable's import of `function` from `dll` and puts the original back when it goes
// out of scope. Works for calls that the platform library (linked statically) makes through the
// import table.
class ImportHook {
 public:
  ImportHook(const char* dll, const char* function, void* replacement) {
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name;
         ++import) {
      if (_stricmp(reinterpret_cast<const char*>(base + import->Name), dll) != 0) continue;
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
      for (; names->u1.AddressOfData; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
        slot_ = &slots->u1.Function;
        original_ = *slot_;
        Set(reinterpret_cast<ULONGLONG>(replacement));
        return;
      }
    }
  }
  ~ImportHook() {
    if (slot_) Set(original_);
  }
  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;
  bool installed() const { return slot_ != nullptr; }

 private:
  void Set(ULONGLONG value) {
    DWORD old = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
    *slot_ = value;
    VirtualProtect(slot_, sizeof *slot_, old, &old);
  }
  ULONGLONG* slot_ = nullptr;
  ULONGLONG original_ = 0;
};

}  // namespace orv::test
