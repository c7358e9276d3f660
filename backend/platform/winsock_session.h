#pragma once
// Winsock for the length of one operation: WSAStartup and WSACleanup are reference-counted, so each
// user holds a session of its own. Only *_win.cpp files include this, after <winsock2.h>. Threads: any;
// a session is made and ended on the thread of the operation it serves.

namespace orv::platform::win {

struct WinsockSession {
  bool ok = false;
  WinsockSession() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (ok) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
};

}  // namespace orv::platform::win
