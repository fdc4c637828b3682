// A port header that includes only its own folder: accepted.
#pragma once
#include "port/hex.h"
