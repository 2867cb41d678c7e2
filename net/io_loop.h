// The run loop of an I/O thread of ours.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/guarded.h"

namespace tavrin::net {

// Runs `io` until it is stopped or runs out of work. An exception that escapes a handler ends
// neither the thread nor the process: `on_exception` hears of it (on this thread) and the loop
// goes on, as Asio allows run() to be called again after a handler threw.
inline void RunCatching(boost::asio::io_context& io,
                        const std::function<void(const std::string& what)>& on_exception) {
  while (!RunGuarded([&] { io.run(); }, [&](const char* what) { on_exception(what); })) {
  }
}

}  // namespace tavrin::net
