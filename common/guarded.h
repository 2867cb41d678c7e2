// Keeps an exception from ending a thread, and with it the process.
#pragma once

#include <exception>

namespace tavrin {

// Runs `fn`. An exception that escapes it (from a callback of a higher layer, say) is caught and
// its text handed to `failed`, which decides what the failure means for the thread's object
// (failing a connection, dropping one task); nothing is rethrown. Returns whether `fn` finished.
// Every thread of ours runs its work through this at its root.
template <typename Fn, typename Failed>
bool RunGuarded(Fn&& fn, Failed&& failed) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("an exception of unknown type");
  }
  return false;
}

}  // namespace tavrin
