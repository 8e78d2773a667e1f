// The session state an SMTP dialogue carries from call to call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/wire.h"

namespace smtp {

struct State {
  // Received text not yet ended by a line feed.
  std::string Buffer;
  // "" while reading commands, else "data", "auth-plain", "auth-user" or "auth-pass".
  std::string Phase;
  // User name received in the LOGIN exchange.
  std::string User;
  // Reverse and forward paths of the current transaction.
  std::string From;
  std::vector<std::string> Recipients;
  // Message text received so far.
  sdk::Bytes Body;
  bool Hello = false;
  bool Auth = false;
  int64_t Count = 0;

  template <class V>
  void Fields(V& v) {
    v("Buffer", Buffer);
    v("Phase", Phase);
    v("User", User);
    v("From", From);
    v("Recipients", Recipients);
    v("Body", Body);
    v("Hello", Hello);
    v("Auth", Auth);
    v("Count", Count);
  }
};

}  // namespace smtp
