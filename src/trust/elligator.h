// The Elligator 2 map to Curve25519: any 32 bytes to the Montgomery u
// coordinate of a curve point, in constant time. The input comes from the
// pairing password, so nothing here branches on it or indexes memory with it.
#pragma once

#include <cstdint>

// u = the input read little-endian with its two top bits cleared (so always
// below the field prime); with A = 486662 and the non-square 2,
// w = -A / (1 + 2u^2); the result is w when w^3 + A w^2 + w is a square in the
// field, otherwise -w - A, written canonical little-endian. u and -u give the
// same point. `out` may equal `in`.
void crypto_elligator_map(std::uint8_t out[32], const std::uint8_t in[32]);
