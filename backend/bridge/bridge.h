#pragma once
// The bridge between page script and host: the method registry and codec, the messages, the dispatcher
// and the page script.

#include "dispatcher.h"
#include "host_events.h"
#include "messages.h"
#include "page_script.h"
#include "registry.h"
