#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hlv::hrtfseal
{
// Enciphers a SOFA image into a built-in HRTF container: the 8-byte header
// ("HLVH", version 1, set number, two reserved zeros, also the associated
// data), a random 24-byte nonce, the 16-byte tag, then the cipher text.
// sodium_init() must have succeeded.
inline std::vector<unsigned char> seal(int setNumber, const unsigned char* image, size_t size,
                                       const unsigned char (&key)[crypto_aead_xchacha20poly1305_ietf_KEYBYTES])
{
    constexpr size_t headerSize = 8;
    constexpr size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    constexpr size_t tagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
    static_assert(headerSize + nonceSize + tagSize == 48, "container layout");

    std::vector<unsigned char> container(headerSize + nonceSize + tagSize + size);
    const unsigned char header[headerSize] = { 'H', 'L', 'V', 'H', 1, static_cast<unsigned char>(setNumber), 0, 0 };
    std::copy(header, header + headerSize, container.begin());

    auto* nonce = container.data() + headerSize;
    auto* tag = nonce + nonceSize;
    auto* cipherText = tag + tagSize;
    randombytes_buf(nonce, nonceSize);

    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(cipherText, tag, nullptr, image, size, container.data(),
                                                        headerSize, nullptr, nonce, key);
    return container;
}
} // namespace hlv::hrtfseal
