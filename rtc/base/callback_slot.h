// The stack's callback slots: the shared callback holder (common/callback.h) for callbacks
// without a result. Set() waits for the calls of the old function on other threads.
#pragma once

#include "common/callback.h"

namespace tavrin::rtc {

template <typename... Args>
using CallbackSlot = ::tavrin::Callback<void(Args...)>;

}  // namespace tavrin::rtc
