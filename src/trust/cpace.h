// CPace over X25519 with SHA-512 (initiator-responder transcript), and the
// sealed pairing cards. Stateless: the pairing rendezvous keeps the keys and
// drives the steps; every function may run on any thread.
//
// Keys, shares, points and secrets are 32 bytes; the intermediate session
// key (ISK) is 64. In pairing the phone is the initiator (Ya) and the PC the
// responder (Yb); both associated data are empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace cpace {

// lv(DSI) || lv(PRS) || lv(zero pad) || lv(CI) || lv(sid), lengths in
// LEB128; the pad fills the first SHA-512 block.
std::vector<std::uint8_t> chaine_generateur(const std::uint8_t* ci, std::size_t ciLen,
                                            const std::uint8_t* prs, std::size_t prsLen,
                                            const std::uint8_t* sid, std::size_t sidLen);

// Bit 255 cleared, reduced modulo 2^255 - 19, then replaced by p - u when
// bit 254 is set, so that the map (which ignores the two top bits) sees the
// whole value. Constant time.
void reduire_pour_la_carte(std::uint8_t out[32], const std::uint8_t in[32]);

// g = Elligator 2 of the reduced first half of SHA-512(generator string).
void generateur(std::uint8_t g[32], const std::uint8_t* ci, std::size_t ciLen,
                const std::uint8_t* prs, std::size_t prsLen, const std::uint8_t* sid,
                std::size_t sidLen);

// The reduction and the map alone, for any 32 bytes.
void carte(std::uint8_t out[32], const std::uint8_t in[32]);

// Y = X25519(y, g); no check (a zero result stays zero).
void publique(std::uint8_t Y[32], const std::uint8_t y[32], const std::uint8_t g[32]);

// ISK = SHA-512(lv("CPace255_ISK") lv(sid) lv(K) lv(Ya) lv(ADa) lv(Yb) lv(ADb))
// with K = X25519(y, peer). False, with the ISK zeroed, when K is zero (a
// low-order or otherwise invalid peer share).
bool deriver(std::uint8_t isk[64], const std::uint8_t y[32], const std::uint8_t pair[32],
             const std::uint8_t* sid, std::size_t sidLen, const std::uint8_t ya[32],
             const std::uint8_t* adA, std::size_t adALen, const std::uint8_t yb[32],
             const std::uint8_t* adB, std::size_t adBLen);

// The phone-card key, the PC-card key and the engagement key: the first 32
// bytes of HMAC-SHA-512 keyed with the whole ISK over each label.
void cles(const std::uint8_t isk[64], std::uint8_t kTelephone[32], std::uint8_t kPc[32],
          std::uint8_t kEngagement[32]);

// ChaCha20-Poly1305 with the zero nonce and no associated data: `out` gets
// n bytes of ciphertext then the 16-byte tag. Every exchange has its own
// keys, which is what makes the fixed nonce safe.
void sceller(std::uint8_t* out, const std::uint8_t cle[32], const std::uint8_t* carte,
             std::size_t n);
// `scelle` holds n bytes of ciphertext then the tag. False on a bad tag, with
// the n output bytes zeroed.
bool ouvrir(std::uint8_t* out, const std::uint8_t cle[32], const std::uint8_t* scelle,
            std::size_t n);

// 0x00 0x20, the key, then each text with a 16-bit big-endian length. Throw
// std::length_error "cpace : champ de carte au-dela de 65 535 octets" for a
// text over 65,535 bytes.
std::vector<std::uint8_t> carte_du_pc(const std::uint8_t cle[32], std::string_view nom,
                                      std::string_view systeme, std::string_view reseau);
std::vector<std::uint8_t> carte_du_telephone(const std::uint8_t cle[32],
                                             std::string_view libelle);

}  // namespace cpace
