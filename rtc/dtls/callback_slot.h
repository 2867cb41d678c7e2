// CallbackSlot lives in rtc/base/callback_slot.h; this include is kept for the files that still
// name the old path.
#pragma once

#include "rtc/base/callback_slot.h"
