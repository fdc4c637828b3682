// A trust header that reaches up into the session: the order check must refuse it.
#pragma once
#include "agent/journal_agent.h"
#include "session/session.h"
