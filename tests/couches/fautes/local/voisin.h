// The local API reaching sideways into the reachability code: refused too.
#pragma once
#include "session/session.h"
#include "network/directory_client.h"
