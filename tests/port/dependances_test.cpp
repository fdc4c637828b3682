// The third-party libraries start on this target.
#include <gtest/gtest.h>
#include <psa/crypto.h>
#include <sodium.h>

#include <mbedtls/version.h>

TEST(Dependances, LibrariesStart) {
  // sodium_init gives 0 the first time and 1 if it was already done; only -1 is a failure.
  EXPECT_GE(sodium_init(), 0);
  EXPECT_STREQ(sodium_version_string(), "1.0.18");
  // PSA must be initialised before the hash below.
  EXPECT_EQ(psa_crypto_init(), PSA_SUCCESS);
  EXPECT_EQ(MBEDTLS_VERSION_MAJOR, 3);
  EXPECT_EQ(MBEDTLS_VERSION_MINOR, 6);
  unsigned char h[32];
  size_t n = 0;
  ASSERT_EQ(psa_hash_compute(PSA_ALG_SHA_256, reinterpret_cast<const uint8_t*>("abc"), 3, h, sizeof h, &n),
            PSA_SUCCESS);
  // First and last bytes of the SHA-256 of "abc".
  EXPECT_EQ(h[0], 0xba);
  EXPECT_EQ(h[31], 0xad);
}
