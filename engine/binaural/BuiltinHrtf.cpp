/*
 * Turns one embedded, encrypted HRTF container into a parsed result. The set number picks both the
 * resource and the key shares; the container's header is compared before its body is deciphered
 * into a buffer that wipes itself, and the SOFA parser then reads that buffer. Failures before
 * parsing give the same result, with no dataset and one fixed message, so callers cannot tell them
 * apart.
 */
#include "engine/binaural/BuiltinHrtf.h"

#include "engine/binaural/SofaLoader.h"

#include <HlvHrtfBinaryData.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <string>

namespace hlv::builtinHrtf
{
namespace
{
// Atomic because decoding runs on the loader thread while the setter may be called from another.
std::atomic<testing::PlaintextReleaseObserver> releaseObserver { nullptr };

// Deciphered SOFA image; never released without being wiped first.
class Plaintext
{
public:
    explicit Plaintext(size_t size) : bytes(new unsigned char[size]()), length(size) {}
    ~Plaintext() { release(); }

    Plaintext(const Plaintext&) = delete;
    Plaintext& operator=(const Plaintext&) = delete;

    unsigned char* data() noexcept { return bytes; }
    size_t size() const noexcept { return length; }

    // Can be called repeatedly: after the first call the pointer is null, so the destructor has
    // nothing left to do. The observer runs after the wipe and before the delete, so it sees
    // zeroed but still valid memory.
    void release() noexcept
    {
        if (bytes == nullptr)
            return;

        sodium_memzero(bytes, length);

        if (auto observer = releaseObserver.load())
            observer(bytes, length);

        delete[] bytes;
        bytes = nullptr;
        length = 0;
    }

private:
    unsigned char* bytes;
    size_t length;
};

HrtfLoadResult invalidResource()
{
    return { nullptr, -1, invalidResourceMessage };
}
} // namespace

ResourceSource pluginResources()
{
    return { &HlvHrtfBinaryData::getNamedResource, &keyShares };
}

double parseRateFor(int setNumber, double preparedSampleRate) noexcept
{
    return setNumber == 1 ? setOneParseRate : preparedSampleRate;
}

HrtfLoadResult decodeSet(int setNumber, double preparedSampleRate, const ResourceSource& source)
{
    if (setNumber < 1 || setNumber > setCount || source.getNamedResource == nullptr || source.shares == nullptr)
        return invalidResource();

    // A repeated initialisation returns 1, so only a negative value is a failure.
    if (sodium_init() < 0)
        return invalidResource();

    const auto resourceName = "hrtf" + std::to_string(setNumber) + "_bin";
    int resourceSize = 0;
    const auto* resource = reinterpret_cast<const unsigned char*>(source.getNamedResource(resourceName.c_str(), resourceSize));

    // A bare 48-byte header is refused too, so the cipher size computed below is at least 1.
    if (resource == nullptr || resourceSize <= static_cast<int>(containerHeaderSize))
        return invalidResource();

    // Magic, format version, set number, reserved: also the associated data.
    const unsigned char expectedHeader[8] = { 'H', 'L', 'V', 'H', 1, static_cast<unsigned char>(setNumber), 0, 0 };
    if (std::memcmp(resource, expectedHeader, sizeof(expectedHeader)) != 0)
        return invalidResource();

    // The nonce fills bytes 8 to 31, the tag bytes 32 to 47, and the ciphertext starts at 48.
    const auto* nonce = resource + 8;
    const auto* tag = resource + 32;
    const auto* cipherText = resource + containerHeaderSize;
    const auto cipherSize = static_cast<size_t>(resourceSize) - containerHeaderSize;

    Plaintext plain(cipherSize);

    unsigned char key[keySize];
    const auto& shares = (*source.shares)[static_cast<size_t>(setNumber - 1)];
    for (size_t i = 0; i < keySize; ++i)
        key[i] = static_cast<unsigned char>(shares.first[i] ^ shares.second[i]);

    const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
        plain.data(), nullptr, cipherText, cipherSize, tag, resource, sizeof(expectedHeader), nonce, key);
    // Wiped before the outcome is examined, so the failure and success paths both leave no key on
    // the stack.
    sodium_memzero(key, sizeof(key));

    if (opened != 0)
    {
        plain.release();
        return invalidResource();
    }

    auto result = SofaLoader().loadMemory(plain.data(), plain.size(), "Built-in HRTF" + std::to_string(setNumber),
                                          parseRateFor(setNumber, preparedSampleRate));
    // Ends the plaintext's life as soon as parsing is done; if the parser throws, the destructor
    // wipes it instead.
    plain.release();
    return result;
}

namespace testing
{
void setPlaintextReleaseObserver(PlaintextReleaseObserver observer) noexcept
{
    releaseObserver.store(observer);
}
} // namespace testing
} // namespace hlv::builtinHrtf
